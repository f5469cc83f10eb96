// vandrel: narrowing of UTF-16 units to Windows-1251 by a table of Windows' own answers.
#include "platform/codepage_1251.h"

#include <array>

namespace platform {

namespace {

// Units first to last give byte, byte + step, byte + 2 * step, ...
struct TUnitRun {
  char16_t first;
  char16_t last;
  unsigned char byte;
  unsigned char step;
};

// What Windows' WideCharToMultiByte(1251, 0) gives for each unit, so that a file converted
// here has the bytes it would have on Windows; units it has no byte or substitute for are
// left out and give '?'.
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

// The units of bytes 80-BF, as Windows gives them; C0-FF are U+0410-U+044F in order, and
// 00-7F themselves.
constexpr char16_t UpperUnits[0x40] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
    0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
    0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
    0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};

char16_t WidenByte(unsigned char byte) {
  if (byte < 0x80) return byte;
  if (byte >= 0xC0) return static_cast<char16_t>(0x0410 + (byte - 0xC0));
  return UpperUnits[byte - 0x80];
}

}  // namespace

int32_t WidenFrom1251(const char* bytes, int32_t count, char16_t* units, int32_t capacity) {
  if (count <= 0 || count > capacity) return 0;
  for (int32_t i = 0; i < count; ++i) units[i] = WidenByte(static_cast<unsigned char>(bytes[i]));
  return count;
}

unsigned char NarrowUnitTo1251(char16_t unit) {
  return UnitTable[unit];
}

const unsigned char* NarrowingTable1251() {
  return UnitTable.data();
}

int32_t NarrowTo1251(const char16_t* units, int32_t count, char* dest, int32_t capacity) {
  if (count <= 0 || count > capacity) return 0;
  const unsigned char* const table = UnitTable.data();
  for (int32_t i = 0; i < count; ++i) dest[i] = static_cast<char>(table[units[i]]);
  return count;
}

}  // namespace platform
