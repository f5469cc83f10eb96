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
  for (uint32_t i = 0;; i += 32) {
    if (count - i < 32) i = count - 32;
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
    __m256i rule = _mm256_setzero_si256();
    for (const unsigned char byte : LineRuleBytes)
      rule = _mm256_or_si256(rule,
                             _mm256_cmpeq_epi8(block, _mm256_set1_epi8(static_cast<char>(byte))));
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

// For each byte of a window at w, the byte `back` places before it: looked back at, so that
// the windows follow each other at a fixed stride and each byte is judged by the bytes
// before it. Bytes before first count as 0; b is the window itself.
__m256i LookBack(const unsigned char* bytes, size_t first, size_t length, size_t w, __m256i b,
                 int back) {
  if (w >= first + back && w - back + 32 <= length)
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + w - back));
  // Each byte moved up `back` places, the bytes before w brought in at the bottom.
  const __m256i below = _mm256_permute2x128_si256(b, b, 0x08);  // 0, then the low half
  if (back == 1) {
    const __m256i moved = _mm256_alignr_epi8(b, below, 15);
    return w >= first + 1 ? _mm256_insert_epi8(moved, static_cast<char>(bytes[w - 1]), 0) : moved;
  }
  __m256i moved = _mm256_alignr_epi8(b, below, 14);
  if (w >= first + 1) moved = _mm256_insert_epi8(moved, static_cast<char>(bytes[w - 1]), 1);
  if (w >= first + 2) moved = _mm256_insert_epi8(moved, static_cast<char>(bytes[w - 2]), 0);
  return moved;
}

// Makes x opaque to the compiler, so that it stays in a register rather than being made
// again where it is used.
void Hold(__m256i& x) {
  asm("" : "+x"(x));
}

// Counts the line ends among a window's taken bytes (ends, of the window at w, written from
// dest[n] on): endsTaken, the LFs of those that need no CR added.
void TakeLines(uint32_t endsTaken, uint32_t ends, size_t w, size_t n, TLineEnds& lines) {
  if (endsTaken == 0) return;
  const uint32_t k = 31 - static_cast<uint32_t>(__builtin_clz(endsTaken));
  lines.count += static_cast<uint64_t>(__builtin_popcount(endsTaken));
  lines.bytesAfter = w + k + 1;
  lines.destAfter = n + static_cast<size_t>(__builtin_popcount(
                            ends & (k == 31 ? ~uint32_t{0} : (uint32_t{2} << k) - 1)));
}

// 32-byte windows of the sequences that every reading of UTF-8 decodes alike; each gives
// one byte at its last byte, and those bytes are gathered eight at a time. A byte is judged
// by the two before it (a continuation must follow a lead that expects it), so the windows
// need not wait for each other: a sequence may begin in one and end in the next. Where a
// window holds anything else, the sequences before it are taken and the step ends at the
// start of the first that is not. A line's last window ends with it, overlapping bytes
// already taken; a line shorter than a window is read from a padded copy.
void RecodeRun(const unsigned char* bytes, size_t length, size_t& pAt, char* dest, size_t& nAt,
               const unsigned char* table, const uint64_t* exact, TLineEnds* lines) {
  const size_t first = pAt;
  size_t p = pAt;
  size_t n = nAt;
  // Ranges by signed comparison, bytes 80-FF being the negative ones: continuations are
  // below C0; two-byte leads lie from the least whose units all reach LeastMultiByteUnit
  // to DF, three-byte leads E1-EF, after the one lead that can give such low units. Few
  // bounds, so that they stay in registers.
  __m256i beforeTwoByteLeads = _mm256_set1_epi8(static_cast<char>(LeastWholeTwoByteLead - 1));
  __m256i lowThreeByteLead = _mm256_set1_epi8(static_cast<char>(ThreeByteLeadOfLowUnits));
  __m256i afterLeads = _mm256_set1_epi8(static_cast<char>(0xF0));
  __m256i firstLead = _mm256_set1_epi8(static_cast<char>(0xC0));
  // U+0410-U+043F is D0 90-BF, U+0440-U+044F is D1 80-8F: C0-FF in Windows-1251, which is
  // the continuation byte plus 30 or plus 70.
  __m256i d0 = _mm256_set1_epi8(static_cast<char>(0xD0));
  __m256i d1 = _mm256_set1_epi8(static_cast<char>(0xD1));
  __m256i d0First = _mm256_set1_epi8(static_cast<char>(0x90));
  __m256i d0Shift = _mm256_set1_epi8(0x30);
  __m256i d1Shift = _mm256_set1_epi8(0x70);
  const auto twoByteLeads = [&](__m256i x) {
    return _mm256_and_si256(_mm256_cmpgt_epi8(x, beforeTwoByteLeads),
                            _mm256_cmpgt_epi8(lowThreeByteLead, x));
  };
  const auto threeByteLeads = [&](__m256i x) {
    return _mm256_and_si256(_mm256_cmpgt_epi8(x, lowThreeByteLead),
                            _mm256_cmpgt_epi8(afterLeads, x));
  };
  __m256i space = _mm256_set1_epi8(0x20);
  // Kept in registers: left to itself the compiler makes each again in every window.
  Hold(beforeTwoByteLeads);
  Hold(lowThreeByteLead);
  Hold(afterLeads);
  Hold(firstLead);
  Hold(d0);
  Hold(d1);
  Hold(d0First);
  Hold(d0Shift);
  Hold(d1Shift);
  Hold(space);
  alignas(32) unsigned char padded[32];
  while (p < length) {
    // The window: 32 bytes at w, of which those from `from` to `to` are new.
    size_t w = p;
    uint32_t from = 0;
    __m256i b;
    if (length - p >= 32) {
      b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + w));
    } else if (length - first >= 32) {
      w = length - 32;
      from = static_cast<uint32_t>(p - w);
      b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + w));
    } else {
      _mm256_store_si256(reinterpret_cast<__m256i*>(padded), _mm256_setzero_si256());
      __builtin_memcpy(padded, bytes + p, length - p);
      b = _mm256_load_si256(reinterpret_cast<const __m256i*>(padded));
    }
    const uint32_t to = length - w < 32 ? static_cast<uint32_t>(length - w) : 32;
    const uint32_t fresh =
        (to == 32 ? ~uint32_t{0} : (uint32_t{1} << to) - 1) & ~((uint32_t{1} << from) - 1);
    const uint32_t ascii = ~static_cast<uint32_t>(_mm256_movemask_epi8(b)) & fresh;
    char* const out = dest + n;
    // The rules' bytes, looked for only where there is a control byte.
    uint32_t lf = 0;
    uint32_t cr = 0;
    uint32_t eod = 0;
    if ((static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(space, b))) & ascii) != 0) {
      const auto at = [&](unsigned char rule) {
        return static_cast<uint32_t>(_mm256_movemask_epi8(
                   _mm256_cmpeq_epi8(b, _mm256_set1_epi8(static_cast<char>(rule))))) &
               fresh;
      };
      lf = at(LF);
      cr = at(CR);
      eod = at(EndOfData);
    }
    // ASCII alone, where no lead before the window waits for a continuation (not in the
    // last window, whose new bytes lie anywhere in it).
    if (ascii == fresh && (lf | cr | eod) == 0 && from == 0 &&
        (p == first || bytes[p - 1] < 0xC0) && (p < first + 2 || bytes[p - 2] < 0xE0)) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), b);
      n += to;
      p = w + to;
      continue;
    }
    const __m256i back1 = LookBack(bytes, first, length, w, b, 1);
    const __m256i back2 = LookBack(bytes, first, length, w, b, 2);
    const uint32_t continuation =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(firstLead, b)));
    const uint32_t lead = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_or_si256(twoByteLeads(b), threeByteLeads(b))));
    const uint32_t after2 = static_cast<uint32_t>(_mm256_movemask_epi8(twoByteLeads(back1)));
    const uint32_t after3 = static_cast<uint32_t>(_mm256_movemask_epi8(threeByteLeads(back1)));
    const uint32_t third = static_cast<uint32_t>(_mm256_movemask_epi8(threeByteLeads(back2)));
    // A byte after a lead, or two after a three-byte lead, must continue it; no other may.
    const uint32_t expected = after2 | after3 | third;
    const uint32_t fits = (expected & continuation) | (~expected & (ascii | lead));
    // A line end that needs nothing more (LF, a CR with the LF after it) is taken when the
    // step takes lines, the window ending after the first LF without its CR, which gets one;
    // any other rule's byte ends the step.
    const uint32_t pairedCr = cr & (lf >> 1);
    const uint32_t bare = lf & ~(cr << 1);
    const uint32_t ruled = lines != nullptr ? (cr & ~pairedCr) | eod | bare : lf | cr | eod;
    uint32_t unfit = (~fits | ruled) & fresh;
    // At the end a lead, or a three-byte lead and one continuation, is cut short.
    if (w + to == length)
      unfit |= (lead | (after3 & continuation)) & fresh & (uint32_t{1} << (to - 1));
    const uint32_t stop = unfit != 0 ? static_cast<uint32_t>(__builtin_ctz(unfit)) : to;
    // A CR in the window's last byte, or an LF without its CR, ends the window; the step
    // goes on from there.
    const bool crNext = stop == to - 1 && (cr >> stop & 1) != 0 && lines != nullptr &&
                        (expected >> stop & 1) == 0 && w + to < length;
    const bool bareNext =
        stop < to && (bare >> stop & 1) != 0 && lines != nullptr && (expected >> stop & 1) == 0;
    // A sequence ends at each ASCII byte and at the last continuation of each lead.
    const uint32_t ends = ((ascii & ~expected) | (continuation & (after2 | third))) & fresh &
                          (stop == 32 ? ~uint32_t{0} : (uint32_t{1} << stop) - 1);
    // Continuations below 90 are 80-8F, those from 90 on 90-BF.
    const __m256i below90 = _mm256_cmpgt_epi8(d0First, b);
    const __m256i d0Letters = _mm256_andnot_si256(below90, _mm256_cmpeq_epi8(back1, d0));
    const __m256i d1Letters = _mm256_and_si256(below90, _mm256_cmpeq_epi8(back1, d1));
    const __m256i narrowed =
        _mm256_add_epi8(b, _mm256_or_si256(_mm256_and_si256(d0Letters, d0Shift),
                                           _mm256_and_si256(d1Letters, d1Shift)));
    const uint32_t letters =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(d0Letters, d1Letters)));
    // Each group of eight bytes gathered on its own, at the place that the ends before it
    // leave; the places are counted apart, so that the groups do not wait for each other.
    const __m128i low = _mm256_castsi256_si128(narrowed);
    const __m128i high = _mm256_extracti128_si256(narrowed, 1);
    const __m128i secondGroup = _mm_set1_epi8(8);  // bytes 8-15 of a half
    const uint32_t place1 = static_cast<uint32_t>(__builtin_popcount(ends & 0xFF));
    const uint32_t place2 = static_cast<uint32_t>(__builtin_popcount(ends & 0xFFFF));
    const uint32_t place3 = static_cast<uint32_t>(__builtin_popcount(ends & 0xFFFFFF));
    const uint32_t count = static_cast<uint32_t>(__builtin_popcount(ends));
    const auto control = [](uint32_t kept) {
      return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(GatherTable.control[kept & 0xFF]));
    };
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(low, control(ends)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + place1),
                     _mm_shuffle_epi8(low, _mm_add_epi8(control(ends >> 8), secondGroup)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + place2),
                     _mm_shuffle_epi8(high, control(ends >> 16)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + place3),
                     _mm_shuffle_epi8(high, _mm_add_epi8(control(ends >> 24), secondGroup)));
    // The other sequences are looked up: their unit from the bytes, its byte from the table.
    for (uint32_t others = ends & ~ascii & ~letters; others != 0; others &= others - 1) {
      const uint32_t k = static_cast<uint32_t>(__builtin_ctz(others));
      const unsigned char* at = bytes + w + k;
      const uint32_t unit = (third >> k & 1) != 0 ? ((at[-2] & 0x0Fu) << 12) |
                                                        ((at[-1] & 0x3Fu) << 6) | (at[0] & 0x3Fu)
                                                  : ((at[-1] & 0x1Fu) << 6) | (at[0] & 0x3Fu);
      const uint32_t before =
          static_cast<uint32_t>(__builtin_popcount(ends & ((uint32_t{1} << k) - 1)));
      if ((exact[unit >> 6] >> (unit & 63) & 1) == 0) {
        // No form of its own: the step ends where its sequence begins.
        if (lines != nullptr) TakeLines(lf & ends & ((uint32_t{1} << k) - 1), ends, w, n, *lines);
        pAt = w + k - ((third >> k & 1) != 0 ? 2 : 1);
        nAt = n + before;
        return;
      }
      dest[n + before] = static_cast<char>(table[unit]);
    }
    if (lines != nullptr) TakeLines(lf & ends, ends, w, n, *lines);
    n += count;
    if (bareNext || crNext) {
      if (bareNext) {
        __builtin_memcpy(dest + n, StepLineEnd, 2);
        n += 2;
        ++lines->count;
        lines->bytesAfter = w + stop + 1;
        lines->destAfter = n;
      }
      p = w + stop + (bareNext ? 1 : 0);
      continue;
    }
    if (stop < to) {
      // The step ends where the first sequence that does not fit begins: at the byte, or at
      // the lead whose continuation it should be.
      const size_t at = w + stop;
      p = (expected >> stop & 1) == 0 ? at : ((after2 | after3) >> stop & 1) != 0 ? at - 1 : at - 2;
      break;
    }
    p = w + to;
  }
  pAt = p;
  nAt = n;
}

}  // namespace

const TSteps Avx2Steps = {slAvx2, "avx2", DecodeRun, OrdinaryRunLength, Narrow, RecodeRun};
