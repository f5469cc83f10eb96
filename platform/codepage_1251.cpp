// vandrel: narrowing of UTF-16 units to Windows-1251 by a table of Windows' own answers.
#include "platform/codepage_1251.h"

#include <array>

#include "steps/steps.h"

namespace platform {

namespace {

// Units first to last give byte, byte + step, byte + 2 * step, ...
struct TUnitRun {
  char16_t first;
  char16_t last;
  unsigned char byte;
  unsigned char step;
};

// What Windows' WideCharToMultiByte(1251, 0) gives for each unit, with the markup guard
// applied, so that a file converted here has the bytes it would have on Windows; units
// it has no byte or substitute for are left out and give '?'.
constexpr TUnitRun UnitRuns[] = {
#include "platform/codepage_1251_runs.inc"
};

using TUnitTable = std::array<unsigned char, 0x10000>;

constexpr TUnitTable MakeUnitTable() {
  TUnitTable table{};
  for (auto& byte : table) byte = '?';
  for (const TUnitRun& run : UnitRuns) {
    for (uint32_t unit = run.first; unit <= run.last; ++unit)
      table[unit] = static_cast<unsigned char>(run.byte + (unit - run.first) * run.step);
  }
  return table;
}

// One direct lookup per unit; built by the compiler.
constexpr TUnitTable UnitTable = MakeUnitTable();

}  // namespace

unsigned char NarrowUnitTo1251(char16_t unit) {
  return UnitTable[unit];
}

const unsigned char* NarrowingTable1251() {
  return UnitTable.data();
}

int32_t NarrowTo1251(const char16_t* units, int32_t count, char* dest, int32_t capacity) {
  if (count <= 0 || count > capacity) return 0;
  Steps->narrow(units, static_cast<size_t>(count), dest, UnitTable.data());
  return count;
}

}  // namespace platform
