// vandrel: the narrowing table and the map of units with a form of their own.
#include "recode/unit_map.h"

#include <cstring>
#include <memory>

#include "platform/codepage_1251.h"
#include "platform/platform.h"
#include "steps/steps.h"

namespace {

constexpr int ByteCount = 256;
constexpr size_t UnitCount = 0x10000;

bool IsSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDFFF;
}

// One object of each throughout, as a recoder keeps their addresses; filled by one thread,
// before use: from the POSIX tables when first asked for, or by MakeNarrowing.
unsigned char Table[UnitCount];
TUnitMap Map;
TUnitMap ReferencesMap;
bool Filled = false;

// Takes the host's answers: back holds the unit of every byte, answers the byte of every
// unit. Only a unit that some byte widens to can narrow back to that byte, so the 256 units
// of the bytes are all the map needs.
void Fill(const char16_t* back, const unsigned char* answers) {
  // The guard by the five bytes' places alone: a scan for each is a few thousand steps at
  // start, where a test of every unit would be many more.
  std::memcpy(Table, answers, UnitCount);
  for (const char markup : {'<', '>', '&', '"', '\''}) {
    for (const void* at = std::memchr(Table, markup, UnitCount); at != nullptr;) {
      const size_t unit = static_cast<size_t>(static_cast<const unsigned char*>(at) - Table);
      Table[unit] = GuardMarkup(static_cast<char16_t>(unit), Table[unit]);
      at = unit + 1 < UnitCount ? std::memchr(Table + unit + 1, markup, UnitCount - unit - 1)
                                : nullptr;
    }
  }
  for (uint64_t& word : Map.exact) word = 0;
  const auto set = [](uint32_t unit) { Map.exact[unit >> 6] |= uint64_t{1} << (unit & 63); };
  // ASCII and U+0410-U+044F are taken as exact by the steps without a look at the map.
  for (uint32_t unit = 0; unit < 0x80; ++unit) set(unit);
  for (uint32_t unit = 0x0410; unit <= 0x044F; ++unit) set(unit);
  for (int byte = 0; byte < ByteCount; ++byte)
    if (!IsSurrogate(back[byte]) && Table[back[byte]] == byte) set(back[byte]);
  ReferencesMap = Map;
  ReferencesMap.exact[UnassignedByteUnit >> 6] &= ~(uint64_t{1} << (UnassignedByteUnit & 63));
  Filled = true;
}

void FillFromPosixTables() {
  if (Filled) return;
  char all[ByteCount];
  for (int byte = 0; byte < ByteCount; ++byte) all[byte] = static_cast<char>(byte);
  char16_t back[ByteCount];
  platform::WidenFrom1251(all, ByteCount, back, ByteCount);
  Fill(back, platform::NarrowingTable1251());
}

}  // namespace

const unsigned char* NarrowingTable() {
  FillFromPosixTables();
  return Table;
}

const TUnitMap& UnitMap() {
  FillFromPosixTables();
  return Map;
}

const TUnitMap& UnitMap(bool references) {
  FillFromPosixTables();
  return references ? ReferencesMap : Map;
}

bool MakeNarrowing(platform::TFailure& failure) {
  platform::TPlatform& host = platform::Platform();
  char all[ByteCount];
  for (int byte = 0; byte < ByteCount; ++byte) all[byte] = static_cast<char>(byte);
  char16_t back[ByteCount];
  if (host.WidenBytes(all, ByteCount, back, ByteCount, failure) != ByteCount) return false;
  // Not zero-filled: every element is written before it is read.
  const std::unique_ptr<char16_t[]> units(new char16_t[UnitCount]);
  char16_t* const every = units.get();  // a plain pointer: unoptimised builds run this too
  for (size_t unit = 0; unit < UnitCount; ++unit) every[unit] = static_cast<char16_t>(unit);
  const std::unique_ptr<unsigned char[]> answers(new unsigned char[UnitCount]);
  if (host.NarrowUnits(units.get(), static_cast<int32_t>(UnitCount),
                       reinterpret_cast<char*>(answers.get()), static_cast<int32_t>(UnitCount),
                       failure) != static_cast<int32_t>(UnitCount))
    return false;
  Fill(back, answers.get());
  ++StepTableChanges;
  return true;
}
