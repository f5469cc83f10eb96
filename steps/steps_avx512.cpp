// vandrel: the AVX-512 steps (F, BW, VL, VBMI2), for processors that have them.
//
// This source alone is compiled for AVX-512: it must define no inline function or template
// that another source could also instantiate (nothing from the standard library beyond
// plain types), or the linker could keep this source's copy for everyone.
#include <immintrin.h>

#include "steps/steps.h"

namespace {

constexpr unsigned char LF = 10;
constexpr unsigned char CR = 13;
constexpr unsigned char EndOfData = 26;

// 32-byte windows that hold nothing but whole well-formed sequences of one to three bytes.
// A sequence may run into the next window, which then checks its continuations; when that
// check fails, or the units reach their limit first, the sequence is given back. Loads
// and stores are masked to the line, so its last window takes this way too.
void DecodeRun(const unsigned char* bytes, size_t length, size_t& pAt, char16_t* units, size_t& nAt,
               size_t unitLimit) {
  size_t p = pAt;
  size_t n = nAt;
  const __m256i mask2 = _mm256_set1_epi8(static_cast<char>(0xC0));
  const __m256i mask3 = _mm256_set1_epi8(static_cast<char>(0xE0));
  const __m256i mask4 = _mm256_set1_epi8(static_cast<char>(0xF0));
  const __m256i continuationBits = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m512i low5 = _mm512_set1_epi16(0x1F);
  const __m512i low6 = _mm512_set1_epi16(0x3F);
  uint64_t carried = 0;  // continuations that the window before expects at the start of this
  size_t back = 0;       // how far before this window the sequence that carried them began
  while (p < length && n + StepUnitSlack <= unitLimit) {
    // Bit k of a mask for the bytes from p + k on that lie in the line (bzhi keeps every
    // bit for an index at or past the width).
    const size_t left = length - p;
    const uint32_t in0 = _bzhi_u32(~0u, left > 64 ? 64 : static_cast<uint32_t>(left));
    const uint32_t in1 = _bzhi_u32(~0u, left > 64 ? 64 : static_cast<uint32_t>(left - 1));
    const uint32_t in2 =
        _bzhi_u32(~0u, left > 64 ? 64 : static_cast<uint32_t>(left < 2 ? 0 : left - 2));
    const uint64_t inLine = _bzhi_u64(~uint64_t{0}, left > 64 ? 64 : static_cast<uint32_t>(left));
    // Plain loads where the window and the two bytes after it lie in the line: a masked
    // load cannot take bytes still on their way to memory, just written by a copy.
    const bool whole = left >= 34;
    const __m256i b = whole ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + p))
                            : _mm256_maskz_loadu_epi8(in0, bytes + p);
    const __m512i b16 = _mm512_cvtepu8_epi16(b);
    if (carried == 0 && _mm256_movemask_epi8(b) == 0) {  // 00-7F only
      _mm512_mask_storeu_epi16(units + n, in0, b16);
      const size_t taken = left < 32 ? left : 32;
      p += taken;
      n += taken;
      continue;
    }
    const uint32_t continuations =
        _mm256_cmpeq_epi8_mask(_mm256_and_si256(b, mask2), continuationBits);
    const uint32_t leads2 = _mm256_cmpeq_epi8_mask(_mm256_and_si256(b, mask3), mask2);
    const uint32_t leads3 = _mm256_cmpeq_epi8_mask(_mm256_and_si256(b, mask4), mask3);
    const uint32_t leads4 = _mm256_cmpeq_epi8_mask(_mm256_and_si256(b, mask4), mask4);
    // Every continuation where a lead expects one and nowhere else, none past the end of
    // the line, and no four-byte lead.
    const uint64_t expected = (uint64_t{leads2 | leads3} << 1) | (uint64_t{leads3} << 2) | carried;
    if (static_cast<uint32_t>(expected) != continuations || (expected & ~inLine) != 0 ||
        leads4 != 0) {
      break;
    }
    const __m256i b1 = whole ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + p + 1))
                             : _mm256_maskz_loadu_epi8(in1, bytes + p + 1);
    const __m256i b2 = whole ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + p + 2))
                             : _mm256_maskz_loadu_epi8(in2, bytes + p + 2);
    const __m512i next = _mm512_and_si512(_mm512_cvtepu8_epi16(b1), low6);
    const __m512i after = _mm512_and_si512(_mm512_cvtepu8_epi16(b2), low6);
    const __m512i two = _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(b16, low5), 6), next);
    const __m512i three = _mm512_or_si512(
        _mm512_or_si512(_mm512_slli_epi16(b16, 12), _mm512_slli_epi16(next, 6)), after);
    __m512i unitAt = _mm512_mask_mov_epi16(b16, leads2, two);
    unitAt = _mm512_mask_mov_epi16(unitAt, leads3, three);
    const uint32_t starts = in0 & ~continuations;
    const uint32_t count = static_cast<uint32_t>(__builtin_popcount(starts));
    _mm512_mask_storeu_epi16(units + n, _bzhi_u32(~0u, count),
                             _mm512_maskz_compress_epi16(starts, unitAt));
    n += count;
    carried = expected >> 32;
    back = carried != 0 ? 1 + static_cast<size_t>(_lzcnt_u32(starts)) : 0;
    p += left < 32 ? left : 32;
  }
  if (carried != 0) {  // the sequence from the last window is given back
    p -= back;
    n -= 1;
  }
  pAt = p;
  nAt = n;
}

// 64 bytes a step; the loads are masked to the count bytes.
uint32_t OrdinaryRunLength(const char* bytes, uint32_t count) {
  const __m512i lf = _mm512_set1_epi8(LF);
  const __m512i cr = _mm512_set1_epi8(CR);
  const __m512i end = _mm512_set1_epi8(EndOfData);
  for (uint32_t i = 0; i < count; i += 64) {
    const uint32_t left = count - i;
    // A plain load for a whole block: a masked one cannot take bytes still on their way
    // to memory, and the buffer has just been filled by a copy.
    const __m512i block = left >= 64
                              ? _mm512_loadu_si512(bytes + i)
                              : _mm512_maskz_loadu_epi8(_bzhi_u64(~uint64_t{0}, left), bytes + i);
    // Bytes past the count load as 0, which no rule looks for.
    const uint64_t rule = _mm512_cmpeq_epi8_mask(block, lf) | _mm512_cmpeq_epi8_mask(block, cr) |
                          _mm512_cmpeq_epi8_mask(block, end);
    if (rule != 0) return i + static_cast<uint32_t>(__builtin_ctzll(rule));
  }
  return count;
}

// 32 units a step; loads and stores are masked to the count units.
void Narrow(const char16_t* units, size_t count, char* dest, const unsigned char* table) {
  const __m512i firstLetter = _mm512_set1_epi16(0x0410);
  const __m512i letterCount = _mm512_set1_epi16(0x40);
  const __m512i asciiCount = _mm512_set1_epi16(0x80);
  const __m512i letterShift = _mm512_set1_epi16(0x0410 - 0xC0);
  for (size_t i = 0; i < count; i += 32) {
    const size_t left = count - i;
    const uint32_t in = _bzhi_u32(~0u, left < 32 ? static_cast<uint32_t>(left) : 32);
    const __m512i u = _mm512_maskz_loadu_epi16(in, units + i);
    const uint32_t ascii = _mm512_cmplt_epu16_mask(u, asciiCount);
    const uint32_t letter = _mm512_cmplt_epu16_mask(_mm512_sub_epi16(u, firstLetter), letterCount);
    const __m512i bytes = _mm512_mask_sub_epi16(u, letter, u, letterShift);
    _mm256_mask_storeu_epi8(dest + i, in, _mm512_cvtepi16_epi8(bytes));
    for (uint32_t others = in & ~(ascii | letter); others != 0; others &= others - 1) {
      const size_t k = i + static_cast<size_t>(__builtin_ctz(others));
      dest[k] = static_cast<char>(table[units[k]]);
    }
  }
}

}  // namespace

const TSteps Avx512Steps = {slAvx512, "avx512", DecodeRun, OrdinaryRunLength, Narrow};
