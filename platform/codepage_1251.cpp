// vandrel: narrowing of UTF-16 units to Windows-1251 by a table of Windows' own answers.
#include "platform/codepage_1251.h"

#include <array>

#include "common/processor.h"

#ifdef VANDREL_WIDE_STEPS
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#ifdef VANDREL_WIDE_STEPS
// NarrowTo1251's loop, 32 units a step, for the same two ranges; loads and stores are
// masked to the count units.
__attribute__((target("avx512f,avx512bw,avx512vl,bmi,bmi2"))) void WideNarrow(const char16_t* units,
                                                                              int32_t count,
                                                                              char* dest) {
  const __m512i firstLetter = _mm512_set1_epi16(0x0410);
  const __m512i letterCount = _mm512_set1_epi16(0x40);
  const __m512i asciiCount = _mm512_set1_epi16(0x80);
  const __m512i letterShift = _mm512_set1_epi16(0x0410 - 0xC0);
  for (int32_t i = 0; i < count; i += 32) {
    const int32_t left = count - i;
    const uint32_t in = _bzhi_u32(~0u, left < 32 ? static_cast<uint32_t>(left) : 32);
    const __m512i u = _mm512_maskz_loadu_epi16(in, units + i);
    const uint32_t ascii = _mm512_cmplt_epu16_mask(u, asciiCount);
    const uint32_t letter = _mm512_cmplt_epu16_mask(_mm512_sub_epi16(u, firstLetter), letterCount);
    const __m512i bytes = _mm512_mask_sub_epi16(u, letter, u, letterShift);
    _mm256_mask_storeu_epi8(dest + i, in, _mm512_cvtepi16_epi8(bytes));
    for (uint32_t others = in & ~(ascii | letter); others != 0; others &= others - 1) {
      const int32_t k = i + __builtin_ctz(others);
      dest[k] = static_cast<char>(UnitTable[units[k]]);
    }
  }
}
#endif

}  // namespace

unsigned char NarrowUnitTo1251(char16_t unit) {
  return UnitTable[unit];
}

int32_t NarrowTo1251(const char16_t* units, int32_t count, char* dest, int32_t capacity) {
  if (count <= 0 || count > capacity) return 0;
#ifdef VANDREL_WIDE_STEPS
  if (UseWideSteps) {
    WideNarrow(units, count, dest);
    return count;
  }
#endif
  int32_t i = 0;
#ifdef __SSE2__
  // Sixteen units at a time, for the two ranges that make up most text: ASCII, which stays
  // as it is, and U+0410-U+044F, which is C0-FF in order. Any other unit is looked up.
  const __m128i zero = _mm_setzero_si128();
  const __m128i aboveAscii = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i firstLetter = _mm_set1_epi16(0x0410);
  const __m128i aboveLetters = _mm_set1_epi16(static_cast<short>(0xFFC0));
  const __m128i letterShift = _mm_set1_epi16(0x0410 - 0xC0);
  // A last block that would run past the end overlaps the one before it instead.
  for (; count >= 16 && i < count; i += 16) {
    if (count - i < 16) i = count - 16;
    __m128i half[2];
    __m128i plain[2];
    for (int h = 0; h < 2; ++h) {
      const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i + 8 * h));
      const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(u, aboveAscii), zero);
      const __m128i letter =
          _mm_cmpeq_epi16(_mm_and_si128(_mm_sub_epi16(u, firstLetter), aboveLetters), zero);
      half[h] = _mm_sub_epi16(u, _mm_and_si128(letter, letterShift));
      plain[h] = _mm_or_si128(ascii, letter);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + i), _mm_packus_epi16(half[0], half[1]));
    uint32_t others =
        ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(plain[0], plain[1]))) & 0xFFFF;
    for (; others != 0; others &= others - 1) {
      const int32_t k = i + __builtin_ctz(others);
      dest[k] = static_cast<char>(UnitTable[units[k]]);
    }
  }
#endif
  for (; i < count; ++i) dest[i] = static_cast<char>(UnitTable[units[i]]);
  return count;
}

}  // namespace platform
