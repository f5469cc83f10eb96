// vandrel: the AVX2 steps, for x86-64 processors from about 2013 on that lack AVX-512.
//
// This source alone is compiled for AVX2: it must define no inline function or template
// that another source could also instantiate (nothing from the standard library beyond
// plain types), or the linker could keep this source's copy for everyone.
#include <immintrin.h>

#include "steps/steps.h"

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
    // the line, and no four-byte lead.
    if (static_cast<uint32_t>(expected ^ found) != 0 || (expected & ~found) != 0 ||
        (expected & ~inLine) != 0 || leads4 != 0) {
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

// For each set of the eight bytes of a group that are kept (bit k: byte k), the byte
// shuffle that moves those bytes, in order, to the front.
struct TGatherTable {
  alignas(8) unsigned char control[256][8];
};

constexpr TGatherTable MakeGatherTable() {
  TGatherTable table{};
  for (int kept = 0; kept < 256; ++kept) {
    int k = 0;
    for (int byte = 0; byte < 8; ++byte)
      if ((kept >> byte & 1) != 0) table.control[kept][k++] = static_cast<unsigned char>(byte);
    for (; k < 8; ++k) table.control[kept][k] = 0x80;
  }
  return table;
}

constexpr TGatherTable GatherTable = MakeGatherTable();

// x <= limit, bytewise and unsigned.
__m256i AtMost(__m256i x, __m256i limit) {
  return _mm256_cmpeq_epi8(_mm256_min_epu8(x, limit), x);
}

// b with its bytes moved down by one and by two places, zeros coming in at the top.
__m256i DownOne(__m256i b) {
  return _mm256_alignr_epi8(_mm256_permute2x128_si256(b, b, 0x81), b, 1);
}
__m256i DownTwo(__m256i b) {
  return _mm256_alignr_epi8(_mm256_permute2x128_si256(b, b, 0x81), b, 2);
}

// 32-byte windows of the sequences that every reading of UTF-8 decodes alike; each sequence
// gives one byte at its start, and the bytes of the starts are gathered eight at a time.
// Where a window holds anything else, the sequences before it are taken and the step ends
// there. The last window of a line of 32 bytes or more ends with the line, overlapping
// bytes already taken; a shorter line is read from a padded copy.
void RecodeRun(const unsigned char* bytes, size_t length, size_t& pAt, char* dest, size_t& nAt,
               const unsigned char* table) {
  size_t p = pAt;
  size_t n = nAt;
  const __m256i top2 = _mm256_set1_epi8(static_cast<char>(0xC0));
  const __m256i continuationBits = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i twoByteLead = _mm256_set1_epi8(static_cast<char>(0xC2));  // C2-DF
  const __m256i twoByteLeads = _mm256_set1_epi8(0x1D);
  const __m256i threeByteLead = _mm256_set1_epi8(static_cast<char>(0xE1));  // E1-EF
  const __m256i threeByteLeads = _mm256_set1_epi8(0x0E);
  // U+0410-U+043F is D0 90-BF, U+0440-U+044F is D1 80-8F: C0-FF in Windows-1251, which is
  // the continuation byte plus 30 or plus 70.
  const __m256i d0 = _mm256_set1_epi8(static_cast<char>(0xD0));
  const __m256i d1 = _mm256_set1_epi8(static_cast<char>(0xD1));
  const __m256i d1Last = _mm256_set1_epi8(static_cast<char>(0x8F));
  const __m256i d0Shift = _mm256_set1_epi8(0x30);
  const __m256i d1Shift = _mm256_set1_epi8(0x70);
  alignas(32) unsigned char padded[32];
  alignas(32) char near[32];
  while (p < length) {
    const size_t left = length - p;
    // The window's first byte, and where in it p lies.
    const unsigned char* window = bytes + p;
    uint32_t from = 0;
    __m256i b;
    __m256i b1;
    __m256i b2;
    const bool lastWindow = left < 34;
    if (!lastWindow) {
      b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window));
      b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + 1));
      b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + 2));
    } else {
      if (length >= 32) {
        const size_t start = p < length - 32 ? p : length - 32;
        window = bytes + start;
        from = static_cast<uint32_t>(p - start);
      } else {
        _mm256_store_si256(reinterpret_cast<__m256i*>(padded), _mm256_setzero_si256());
        __builtin_memcpy(padded, window, left);
        window = padded;
      }
      // Zeros past the window's end: no continuation, so a sequence cut there is not whole.
      b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window));
      b1 = DownOne(b);
      b2 = DownTwo(b);
    }
    const uint32_t to = left < 32 - from ? from + static_cast<uint32_t>(left) : 32;
    const uint32_t inWindow =
        (to == 32 ? ~uint32_t{0} : (uint32_t{1} << to) - 1) & ~((uint32_t{1} << from) - 1);
    // The output goes to a place of its own near the end, where the room may be short.
    char* const out = lastWindow ? near : dest + n;
    const uint32_t ascii = ~static_cast<uint32_t>(_mm256_movemask_epi8(b)) & inWindow;
    if (ascii == inWindow) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), b);
      if (lastWindow) __builtin_memcpy(dest + n, near + from, to - from);
      p += to - from;
      n += to - from;
      continue;
    }
    const __m256i next = _mm256_cmpeq_epi8(_mm256_and_si256(b1, top2), continuationBits);
    const __m256i last = _mm256_cmpeq_epi8(_mm256_and_si256(b2, top2), continuationBits);
    const __m256i lead2 =
        _mm256_and_si256(AtMost(_mm256_sub_epi8(b, twoByteLead), twoByteLeads), next);
    const __m256i lead3 = _mm256_and_si256(
        _mm256_and_si256(AtMost(_mm256_sub_epi8(b, threeByteLead), threeByteLeads), next), last);
    const uint64_t whole2 = static_cast<uint32_t>(_mm256_movemask_epi8(lead2));
    const uint64_t whole3 = static_cast<uint32_t>(_mm256_movemask_epi8(lead3));
    // Every byte from p on belongs to a whole sequence up to the first that does not. (A
    // sequence before p never reaches p, which is where one begins.)
    const uint64_t covered =
        ascii | whole2 | whole3 | (whole2 << 1) | (whole3 << 1) | (whole3 << 2);
    const uint32_t uncovered = ~static_cast<uint32_t>(covered) & inWindow;
    const uint32_t end = uncovered != 0 ? static_cast<uint32_t>(__builtin_ctz(uncovered)) : to;
    if (end == from) break;
    const uint32_t starts = static_cast<uint32_t>(ascii | whole2 | whole3) & inWindow &
                            (end == 32 ? ~uint32_t{0} : (uint32_t{1} << end) - 1);
    const __m256i d0Letters =
        _mm256_andnot_si256(AtMost(b1, d1Last), _mm256_cmpeq_epi8(b, d0));  // D0 90-BF
    const __m256i d1Letters = _mm256_and_si256(AtMost(b1, d1Last), _mm256_cmpeq_epi8(b, d1));
    __m256i narrowed = _mm256_blendv_epi8(b, _mm256_add_epi8(b1, d0Shift), d0Letters);
    narrowed = _mm256_blendv_epi8(narrowed, _mm256_add_epi8(b1, d1Shift), d1Letters);
    const uint32_t letters =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(d0Letters, d1Letters)));
    // Each group of eight bytes gathered on its own, at the place that the starts before it
    // leave; the places are counted apart, so that the groups do not wait for each other.
    const __m128i low = _mm256_castsi256_si128(narrowed);
    const __m128i high = _mm256_extracti128_si256(narrowed, 1);
    const __m128i secondGroup = _mm_set1_epi8(8);  // bytes 8-15 of a half
    const uint32_t place1 = static_cast<uint32_t>(__builtin_popcount(starts & 0xFF));
    const uint32_t place2 = static_cast<uint32_t>(__builtin_popcount(starts & 0xFFFF));
    const uint32_t place3 = static_cast<uint32_t>(__builtin_popcount(starts & 0xFFFFFF));
    const uint32_t count = static_cast<uint32_t>(__builtin_popcount(starts));
    const auto control = [](uint32_t kept) {
      return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(GatherTable.control[kept & 0xFF]));
    };
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(low, control(starts)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + place1),
                     _mm_shuffle_epi8(low, _mm_add_epi8(control(starts >> 8), secondGroup)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + place2),
                     _mm_shuffle_epi8(high, control(starts >> 16)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + place3),
                     _mm_shuffle_epi8(high, _mm_add_epi8(control(starts >> 24), secondGroup)));
    if (lastWindow) __builtin_memcpy(dest + n, near, count);
    // The other sequences are looked up: their unit from the bytes, its byte from the table.
    for (uint32_t others = starts & ~ascii & ~letters; others != 0; others &= others - 1) {
      const uint32_t k = static_cast<uint32_t>(__builtin_ctz(others));
      const unsigned char* at = window + k;
      const uint32_t unit = (whole3 >> k & 1) != 0
                                ? ((at[0] & 0x0Fu) << 12) | ((at[1] & 0x3Fu) << 6) | (at[2] & 0x3Fu)
                                : ((at[0] & 0x1Fu) << 6) | (at[1] & 0x3Fu);
      dest[n + static_cast<uint32_t>(__builtin_popcount(starts & ((uint32_t{1} << k) - 1)))] =
          static_cast<char>(table[unit]);
    }
    n += count;
    if (end < to) {
      p += end - from;
      break;
    }
    // A sequence that starts at byte 30 or 31 ends past the window (never past the line's
    // last window, whose bytes after it are zeros).
    p += to - from + ((whole3 >> 31 & 1) != 0 ? 2 : ((whole2 >> 31 & 1) | (whole3 >> 30 & 1)));
  }
  pAt = p;
  nAt = n;
}

}  // namespace

const TSteps Avx2Steps = {slAvx2, "avx2", DecodeRun, OrdinaryRunLength, Narrow, RecodeRun};
