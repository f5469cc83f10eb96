// vandrel: the AVX2 steps, for x86-64 processors from about 2013 on that lack AVX-512.
//
// This source alone is compiled for AVX2: it must define no inline function or template
// that another source could also instantiate (nothing from the standard library beyond
// plain types), or the linker could keep this source's copy for everyone.
#include <immintrin.h>

#include "steps/steps.h"

namespace {

constexpr unsigned char LF = 10;
constexpr unsigned char CR = 13;
constexpr unsigned char EndOfData = 26;

// For each set of the eight 16-bit lanes of a register that hold units (bit k: lane k),
// the byte shuffle that moves those lanes, in order, to the front.
struct TCompactTable {
  alignas(16) unsigned char control[256][16];
};

constexpr TCompactTable MakeCompactTable() {
  TCompactTable table{};
  for (int lanes = 0; lanes < 256; ++lanes) {
    int k = 0;
    for (int lane = 0; lane < 8; ++lane) {
      if ((lanes >> lane & 1) == 0) continue;
      table.control[lanes][2 * k] = static_cast<unsigned char>(2 * lane);
      table.control[lanes][2 * k + 1] = static_cast<unsigned char>(2 * lane + 1);
      ++k;
    }
    for (; k < 8; ++k) table.control[lanes][2 * k] = table.control[lanes][2 * k + 1] = 0x80;
  }
  return table;
}

constexpr TCompactTable CompactTable = MakeCompactTable();

__m128i Control(uint32_t lanes) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(CompactTable.control[lanes]));
}

// 32 bytes a step while they are ASCII, else 16-byte windows that hold nothing but whole
// well-formed sequences of one to three bytes; a sequence that starts in a window is
// taken whole, its continuations read from the two bytes after it. The last bytes of the
// line are copied to a padded place first, so that the loads never run past the line.
void DecodeRun(const unsigned char* bytes, size_t length, size_t& pAt, char16_t* units, size_t& nAt,
               size_t unitLimit) {
  size_t p = pAt;
  size_t n = nAt;
  const __m128i top2 = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i top3 = _mm_set1_epi8(static_cast<char>(0xE0));
  const __m128i top4 = _mm_set1_epi8(static_cast<char>(0xF0));
  const __m128i continuationBits = _mm_set1_epi8(static_cast<char>(0x80));
  const __m256i low5 = _mm256_set1_epi16(0x1F);
  const __m256i low6 = _mm256_set1_epi16(0x3F);
  alignas(32) unsigned char padded[32];
  while (p < length && n + StepUnitSlack <= unitLimit) {
    const size_t left = length - p;
    if (left >= 32) {
      const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + p));
      if (_mm256_movemask_epi8(block) == 0) {  // 00-7F only
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(units + n),
                            _mm256_cvtepu8_epi16(_mm256_castsi256_si128(block)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(units + n + 16),
                            _mm256_cvtepu8_epi16(_mm256_extracti128_si256(block, 1)));
        p += 32;
        n += 32;
        continue;
      }
    }
    const unsigned char* window = bytes + p;
    if (left < 18) {
      // Zeros after the line's last byte are neither leads nor continuations.
      _mm256_store_si256(reinterpret_cast<__m256i*>(padded), _mm256_setzero_si256());
      for (size_t k = 0; k < left; ++k) padded[k] = window[k];
      window = padded;
    }
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + 1));
    const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + 2));
    const __m128i leads2 = _mm_cmpeq_epi8(_mm_and_si128(b, top3), top2);
    const __m128i leads3 = _mm_cmpeq_epi8(_mm_and_si128(b, top4), top3);
    const uint32_t leads4 =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(b, top4), top4)));
    const uint32_t continuations = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(b, top2), continuationBits)));
    // Whether the two bytes after the window (bytes 14 and 15 of b2) are continuations.
    const uint32_t following = static_cast<uint32_t>(_mm_movemask_epi8(
                                   _mm_cmpeq_epi8(_mm_and_si128(b2, top2), continuationBits))) >>
                               14;
    const uint32_t l2 = static_cast<uint32_t>(_mm_movemask_epi8(leads2));
    const uint32_t l3 = static_cast<uint32_t>(_mm_movemask_epi8(leads3));
    // Bit k: byte k of the window, for 18 bytes.
    const uint32_t expected = ((l2 | l3) << 1) | (l3 << 2);
    const uint32_t found = continuations | (following << 16);
    const uint32_t inLine = left >= 18 ? 0x3FFFF : (1u << left) - 1;
    // Every continuation where a lead expects one and nowhere else, none past the end of
    // the line, and no four-byte lead.
    if (((expected ^ found) & 0xFFFF) != 0 || (expected & ~found) != 0 ||
        (expected & ~inLine) != 0 || leads4 != 0) {
      break;
    }
    const __m256i w = _mm256_cvtepu8_epi16(b);
    const __m256i next = _mm256_and_si256(_mm256_cvtepu8_epi16(b1), low6);
    const __m256i after = _mm256_and_si256(_mm256_cvtepu8_epi16(b2), low6);
    const __m256i two = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(w, low5), 6), next);
    const __m256i three = _mm256_or_si256(
        _mm256_or_si256(_mm256_slli_epi16(w, 12), _mm256_slli_epi16(next, 6)), after);
    __m256i unitAt = _mm256_blendv_epi8(w, two, _mm256_cvtepi8_epi16(leads2));
    unitAt = _mm256_blendv_epi8(unitAt, three, _mm256_cvtepi8_epi16(leads3));
    const uint32_t starts = ~continuations & inLine & 0xFFFF;
    const uint32_t low = starts & 0xFF;
    const uint32_t high = starts >> 8;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(units + n),
                     _mm_shuffle_epi8(_mm256_castsi256_si128(unitAt), Control(low)));
    n += static_cast<size_t>(__builtin_popcount(low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(units + n),
                     _mm_shuffle_epi8(_mm256_extracti128_si256(unitAt, 1), Control(high)));
    n += static_cast<size_t>(__builtin_popcount(high));
    const size_t spill = (expected >> 17 & 1) != 0 ? 2 : (expected >> 16 & 1);
    p += (left < 16 ? left : 16) + spill;
  }
  pAt = p;
  nAt = n;
}

// 32 bytes a step; a last block that would run past count overlaps the one before it,
// whose bytes are known to be ordinary.
uint32_t OrdinaryRunLength(const char* bytes, uint32_t count) {
  if (count < 32) return PortableSteps.ordinaryRunLength(bytes, count);
  const __m256i lf = _mm256_set1_epi8(LF);
  const __m256i cr = _mm256_set1_epi8(CR);
  const __m256i end = _mm256_set1_epi8(EndOfData);
  for (uint32_t i = 0;; i += 32) {
    if (count - i < 32) i = count - 32;
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
    const __m256i rule =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(block, lf), _mm256_cmpeq_epi8(block, cr)),
                        _mm256_cmpeq_epi8(block, end));
    const uint32_t hit = static_cast<uint32_t>(_mm256_movemask_epi8(rule));
    if (hit != 0) return i + static_cast<uint32_t>(__builtin_ctz(hit));
    if (count - i == 32) return count;
  }
}

// 32 units a step, with a last block that overlaps the one before it.
void Narrow(const char16_t* units, size_t count, char* dest, const unsigned char* table) {
  if (count < 32) {
    PortableSteps.narrow(units, count, dest, table);
    return;
  }
  const __m256i zero = _mm256_setzero_si256();
  const __m256i aboveAscii = _mm256_set1_epi16(static_cast<short>(0xFF80));
  const __m256i firstLetter = _mm256_set1_epi16(0x0410);
  const __m256i aboveLetters = _mm256_set1_epi16(static_cast<short>(0xFFC0));
  const __m256i letterShift = _mm256_set1_epi16(0x0410 - 0xC0);
  for (size_t i = 0; i < count; i += 32) {
    if (count - i < 32) i = count - 32;
    __m256i half[2];
    __m256i plain[2];
    for (int h = 0; h < 2; ++h) {
      const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(units + i + 16 * h));
      const __m256i ascii = _mm256_cmpeq_epi16(_mm256_and_si256(u, aboveAscii), zero);
      const __m256i letter = _mm256_cmpeq_epi16(
          _mm256_and_si256(_mm256_sub_epi16(u, firstLetter), aboveLetters), zero);
      half[h] = _mm256_sub_epi16(u, _mm256_and_si256(letter, letterShift));
      plain[h] = _mm256_or_si256(ascii, letter);
    }
    // Packing works within each 128-bit half; the permute puts the quarters in order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + i),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(half[0], half[1]), 0xD8));
    uint32_t others = ~static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_permute4x64_epi64(_mm256_packs_epi16(plain[0], plain[1]), 0xD8)));
    for (; others != 0; others &= others - 1) {
      const size_t k = i + static_cast<size_t>(__builtin_ctz(others));
      dest[k] = static_cast<char>(table[units[k]]);
    }
    if (count - i == 32) break;
  }
}

}  // namespace

const TSteps Avx2Steps = {slAvx2, "avx2", DecodeRun, OrdinaryRunLength, Narrow};
