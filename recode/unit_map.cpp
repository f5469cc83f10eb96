// vandrel: the narrowing table and the map of units with a form of their own.
#include "recode/unit_map.h"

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
bool Filled = false;

// Takes the host's answers: back holds the unit of every byte, answers the byte of every
// unit. Only a unit that some byte widens to can narrow back to that byte, so the 256 units
// of the bytes are all the map needs.
void Fill(const char16_t* back, const unsigned char* answers) {
  for (size_t unit = 0; unit < UnitCount; ++unit)
    Table[unit] = GuardMarkup(static_cast<char16_t>(unit), answers[unit]);
  for (uint64_t& word : Map.exact) word = 0;
  const auto set = [](uint32_t unit) { Map.exact[unit >> 6] |= uint64_t{1} << (unit & 63); };
  // ASCII and U+0410-U+044F are taken as exact by the steps without a look at the map.
  for (uint32_t unit = 0; unit < 0x80; ++unit) set(unit);
  for (uint32_t unit = 0x0410; unit <= 0x044F; ++unit) set(unit);
  for (int byte = 0; byte < ByteCount; ++byte)
    if (!IsSurrogate(back[byte]) && Table[back[byte]] == byte) set(back[byte]);
  Filled = true;
}

void FillFromPosixTables() {
  if (Filled) return;
  char all[ByteCount];
  for (int byte = 0; byte < ByteCount; ++byte) all[byte] = static_cast<char>(byte);
  char16_t back[ByteCount];
  platform::WidenFrom1251(all, ByteCount, back, ByteCount);
  const auto answers = std::make_unique<unsigned char[]>(UnitCount);
  for (size_t unit = 0; unit < UnitCount; ++unit)
    answers[unit] = platform::NarrowUnitTo1251(static_cast<char16_t>(unit));
  Fill(back, answers.get());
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

bool MakeNarrowing() {
  platform::TPlatform& host = platform::Platform();
  char all[ByteCount];
  for (int byte = 0; byte < ByteCount; ++byte) all[byte] = static_cast<char>(byte);
  char16_t back[ByteCount];
  if (host.WidenBytes(all, ByteCount, back, ByteCount) != ByteCount) return false;
  const auto units = std::make_unique<char16_t[]>(UnitCount);
  for (size_t unit = 0; unit < UnitCount; ++unit) units[unit] = static_cast<char16_t>(unit);
  const auto answers = std::make_unique<unsigned char[]>(UnitCount);
  if (host.NarrowUnits(units.get(), static_cast<int32_t>(UnitCount),
                       reinterpret_cast<char*>(answers.get()),
                       static_cast<int32_t>(UnitCount)) != static_cast<int32_t>(UnitCount))
    return false;
  Fill(back, answers.get());
  ++StepTableChanges;
  return true;
}
