// vandrel: the narrowing to Windows-1251, one byte for each UTF-16 unit, and which units
// have a form of their own there.
//
// Both are made from the host's own conversion, asked once for every unit: code page 1251
// gives one byte a unit (a surrogate pair its two units' bytes), so the table of its answers
// is its narrowing. A unit has a form of its own when the byte it narrows to converts back
// to that same unit: the 256 units of the code page (U+0098 and 0x98 among them). Every
// other unit comes out as a look-alike or '?', and the markup guard's '?' is one of those.
// Surrogates never have one: a pair is a character that the code page lacks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

struct TUnitMap {
  // One bit per unit, set where the unit has a form of its own.
  uint64_t exact[0x10000 / 64];

  bool Exact(char16_t unit) const { return (exact[unit >> 6] >> (unit & 63) & 1) != 0; }
};

// No character may turn into XML markup: a unit other than < > & " ' themselves whose byte
// would be one of them (a look-alike such as U+2190 for '<') gives '?'. Otherwise an arrow
// in an attribute breaks the document, and crafted text can inject elements. Applied here
// alone, to every host's answers.
constexpr unsigned char GuardMarkup(char16_t unit, unsigned char byte) {
  const bool markup = byte == '<' || byte == '>' || byte == '&' || byte == '"' || byte == '\'';
  return markup && unit != byte ? '?' : byte;
}

// The one unit whose byte is no character to most readers of Windows-1251: Windows gives
// 0x98 for U+0098 and back, but iconv's code page (libxml2's) and Python's have no 0x98, and
// refuse the whole document. With references it has no form of its own: a reference where
// one stands, else '?'.
constexpr char16_t UnassignedByteUnit = 0x0098;

// The table and the map in use: the last made by MakeNarrowing, else those of the
// Windows-1251 tables that the POSIX hosts narrow by. The map with references is the same
// but for UnassignedByteUnit.
const unsigned char* NarrowingTable();
const TUnitMap& UnitMap();
const TUnitMap& UnitMap(bool references);

// Makes both from the host's own conversion: the 256 bytes widened in one call, all 65,536
// units narrowed in another, the guard applied to its answers. False when a call produced
// nothing, with the reason that call gave in failure; those in use are then left as they
// were.
bool MakeNarrowing(platform::TFailure& failure);
