// vandrel: the AVX2 steps, for x86-64 processors from about 2013 on that lack AVX-512.
//
// This source alone is compiled for AVX2: it must define no inline function or template
// that another source could also instantiate (nothing from the standard library beyond
// plain types), or the linker could keep this source's copy for everyone.
#include <immintrin.h>

#include "steps/steps.h"
#include "steps/utf8_rule.h"

namespace {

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

// Each group of eight units of a register moved to units + n, without the lanes that hold
// no unit; n advances past the units stored.
void StoreStarts(__m256i unitAt, uint32_t starts, char16_t* units, size_t& n) {
  const __m128i halves[2] = {_mm256_castsi256_si128(unitAt), _mm256_extracti128_si256(unitAt, 1)};
  for (int h = 0; h < 2; ++h) {
    const uint32_t lanes = (starts >> (8 * h)) & 0xFF;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(units + n),
                     _mm_shuffle_epi8(halves[h], Control(lanes)));
    n += static_cast<size_t>(__builtin_popcount(lanes));
  }
}

// The unit that each of 16 bytes would start: the byte itself, or the two- or three-byte
// unit where it is a lead, from the bytes after it.
__m256i UnitsAt(__m128i b, __m128i b1, __m128i b2, __m128i leads2, __m128i leads3, bool any3) {
  const __m256i low5 = _mm256_set1_epi16(0x1F);
  const __m256i low6 = _mm256_set1_epi16(0x3F);
  const __m256i w = _mm256_cvtepu8_epi16(b);
  const __m256i next = _mm256_and_si256(_mm256_cvtepu8_epi16(b1), low6);
  const __m256i two = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(w, low5), 6), next);
  __m256i unitAt = _mm256_blendv_epi8(w, two, _mm256_cvtepi8_epi16(leads2));
  if (any3) {
    const __m256i after = _mm256_and_si256(_mm256_cvtepu8_epi16(b2), low6);
    const __m256i three = _mm256_or_si256(
        _mm256_or_si256(_mm256_slli_epi16(w, 12), _mm256_slli_epi16(next, 6)), after);
    unitAt = _mm256_blendv_epi8(unitAt, three, _mm256_cvtepi8_epi16(leads3));
  }
  return unitAt;
}

// 32-byte windows that hold nothing but whole well-formed sequences of one to three bytes;
// a sequence that starts in a window is taken whole, its continuations read from the two
// bytes after it. The last bytes of the line are copied to a padded place first, so that
// the loads never run past the line.
void DecodeRun(const unsigned char* bytes, size_t length, size_t& pAt, char16_t* units, size_t& nAt,
               size_t unitLimit) {
  size_t p = pAt;
  size_t n = nAt;
  const __m256i top2 = _mm256_set1_epi8(static_cast<char>(0xC0));
  const __m256i top3 = _mm256_set1_epi8(static_cast<char>(0xE0));
  const __m256i top4 = _mm256_set1_epi8(static_cast<char>(0xF0));
  const __m256i continuationBits = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i lastLowTwoByteLead = _mm256_set1_epi8(static_cast<char>(LeastWholeTwoByteLead - 1));
  const __m256i lowUnitsThreeByteLead =
      _mm256_set1_epi8(static_cast<char>(ThreeByteLeadOfLowUnits));
  const __m256i lastLowByteAfterE0 = _mm256_set1_epi8(static_cast<char>(LeastByteAfterE0 - 1));
  alignas(32) unsigned char padded[64];
  while (p < length && n + StepUnitSlack <= unitLimit) {
    const size_t left = length - p;
    const unsigned char* window = bytes + p;
    if (left < 34) {
      // Zeros after the line's last byte are neither leads nor continuations.
      _mm256_store_si256(reinterpret_cast<__m256i*>(padded), _mm256_setzero_si256());
      _mm256_store_si256(reinterpret_cast<__m256i*>(padded + 32), _mm256_setzero_si256());
      for (size_t k = 0; k < left; ++k) padded[k] = window[k];
      window = padded;
    }
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window));
    if (_mm256_movemask_epi8(b) == 0) {  // 00-7F only
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(units + n),
                          _mm256_cvtepu8_epi16(_mm256_castsi256_si128(b)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(units + n + 16),
                          _mm256_cvtepu8_epi16(_mm256_extracti128_si256(b, 1)));
      const size_t taken = left < 32 ? left : 32;
      p += taken;
      n += taken;
      continue;
    }
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + 1));
    const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + 2));
    const __m256i leads2 = _mm256_cmpeq_epi8(_mm256_and_si256(b, top3), top2);
    const __m256i leads3 = _mm256_cmpeq_epi8(_mm256_and_si256(b, top4), top3);
    // Leads of units below LeastMultiByteUnit (b <= bound where min(b, bound) is b): the
    // line fails there, in the one-sequence step.
    const __m256i lowLeads2 =
        _mm256_and_si256(leads2, _mm256_cmpeq_epi8(_mm256_min_epu8(b, lastLowTwoByteLead), b));
    const __m256i lowLeads3 =
        _mm256_and_si256(_mm256_cmpeq_epi8(b, lowUnitsThreeByteLead),
                         _mm256_cmpeq_epi8(_mm256_min_epu8(b1, lastLowByteAfterE0), b1));
    const uint32_t lowLeads =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(lowLeads2, lowLeads3)));
    const uint32_t leads4 = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(b, top4), top4)));
    const uint32_t continuations = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(b, top2), continuationBits)));
    // Whether the two bytes after the window (bytes 30 and 31 of b2) are continuations.
    const uint64_t following = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(
                                   _mm256_and_si256(b2, top2), continuationBits))) >>
                               30;
    const uint64_t l2 = static_cast<uint32_t>(_mm256_movemask_epi8(leads2));
    const uint64_t l3 = static_cast<uint32_t>(_mm256_movemask_epi8(leads3));
    // Bit k: byte k of the window, for 34 bytes.
    const uint64_t expected = ((l2 | l3) << 1) | (l3 << 2);
    const uint64_t found = continuations | (following << 32);
    const uint64_t inLine = left >= 34 ? (uint64_t{1} << 34) - 1 : (uint64_t{1} << left) - 1;
    // Every continuation where a lead expects one and nowhere else, none past the end of
    // the line, no four-byte lead and no lead of a unit below LeastMultiByteUnit.
    if (static_cast<uint32_t>(expected ^ found) != 0 || (expected & ~found) != 0 ||
        (expected & ~inLine) != 0 || leads4 != 0 || lowLeads != 0) {
      break;
    }
    const uint32_t starts = ~continuations & static_cast<uint32_t>(inLine);
    for (int h = 0; h < 2; ++h) {
      const __m128i half = h == 0 ? _mm256_castsi256_si128(b) : _mm256_extracti128_si256(b, 1);
      const __m128i half1 = h == 0 ? _mm256_castsi256_si128(b1) : _mm256_extracti128_si256(b1, 1);
      const __m128i half2 = h == 0 ? _mm256_castsi256_si128(b2) : _mm256_extracti128_si256(b2, 1);
      const __m128i half2s =
          h == 0 ? _mm256_castsi256_si128(leads2) : _mm256_extracti128_si256(leads2, 1);
      const __m128i half3s =
          h == 0 ? _mm256_castsi256_si128(leads3) : _mm256_extracti128_si256(leads3, 1);
      StoreStarts(UnitsAt(half, half1, half2, half2s, half3s, l3 != 0), starts >> (16 * h), units,
                  n);
    }
    const size_t spill = (expected >> 33 & 1) != 0 ? 2 : (expected >> 32 & 1);
    p += (left < 32 ? left : 32) + spill;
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
