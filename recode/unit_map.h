// vandrel: which UTF-16 units have a form of their own in Windows-1251.
//
// A unit has one when the byte the narrowing gives for it converts back to that same unit:
// the 256 units of the code page (U+0098 and 0x98 among them). Every other unit comes out
// as a look-alike or '?', and the markup guard's '?' is one of those. Surrogates never have
// one: a pair is a character that the code page lacks.
#pragma once

#include <cstddef>
#include <cstdint>

struct TUnitMap {
  // One bit per unit, set where the unit has a form of its own.
  uint64_t exact[0x10000 / 64];

  bool Exact(char16_t unit) const { return (exact[unit >> 6] >> (unit & 63) & 1) != 0; }
};

// The map in use: the last one made by MakeUnitMap, else one made from the Windows-1251
// tables that the POSIX hosts narrow by.
const TUnitMap& UnitMap();

// Makes the map from the host's own conversion: the 256 bytes widened in one call, and the
// units they give narrowed back in another (no other unit can narrow to a byte that gives
// it). False when a call produced nothing, its code then in
// the platform's GetLastError; the map in use is then left as it was.
bool MakeUnitMap();
