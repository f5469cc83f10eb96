// vandrel: the AVX-512 steps (F, BW, VL, VBMI, VBMI2), for processors that have them.
//
// This source alone is compiled for AVX-512: it must define no inline function or template
// that another source could also instantiate (nothing from the standard library beyond
// plain types), or the linker could keep this source's copy for everyone.
#include <immintrin.h>

#include "steps/steps.h"
#include "steps/utf8_rule.h"

namespace {

// 64-byte windows that hold nothing but whole well-formed sequences of one to three bytes;
// a sequence that starts in a window is taken whole, its continuations read from the two
// bytes after it. Plain loads where the window and those two bytes lie in the line (a
// masked load of bytes that a copy has just written is not served from the store buffer:
// it waits for them, which is slower), masked loads at its end.
void DecodeRun(const unsigned char* bytes, size_t length, size_t& pAt, char16_t* units, size_t& nAt,
               size_t unitLimit) {
  size_t p = pAt;
  size_t n = nAt;
  const __m512i top2 = _mm512_set1_epi8(static_cast<char>(0xC0));
  const __m512i top3 = _mm512_set1_epi8(static_cast<char>(0xE0));
  const __m512i top4 = _mm512_set1_epi8(static_cast<char>(0xF0));
  const __m512i continuationBits = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i leastWholeTwoByteLead = _mm512_set1_epi8(static_cast<char>(LeastWholeTwoByteLead));
  const __m512i lowUnitsThreeByteLead =
      _mm512_set1_epi8(static_cast<char>(ThreeByteLeadOfLowUnits));
  const __m512i leastByteAfterE0 = _mm512_set1_epi8(static_cast<char>(LeastByteAfterE0));
  const __m512i low5 = _mm512_set1_epi16(0x1F);
  const __m512i low6 = _mm512_set1_epi16(0x3F);
  while (p < length && n + StepUnitSlack <= unitLimit) {
    const size_t left = length - p;
    __m512i b;
    __m512i b1;
    __m512i b2;
    if (left >= 66) {
      b = _mm512_loadu_si512(bytes + p);
      b1 = _mm512_loadu_si512(bytes + p + 1);
      b2 = _mm512_loadu_si512(bytes + p + 2);
    } else {  // bzhi keeps every bit for an index at or past the width
      const uint32_t index = static_cast<uint32_t>(left);
      b = _mm512_maskz_loadu_epi8(_bzhi_u64(~uint64_t{0}, index), bytes + p);
      b1 = _mm512_maskz_loadu_epi8(_bzhi_u64(~uint64_t{0}, index - 1), bytes + p + 1);
      b2 = _mm512_maskz_loadu_epi8(_bzhi_u64(~uint64_t{0}, index < 2 ? 0 : index - 2),
                                   bytes + p + 2);
    }
    const size_t taken = left < 64 ? left : 64;
    if (_mm512_movepi8_mask(b) == 0) {  // 00-7F only
      _mm512_storeu_si512(units + n, _mm512_cvtepu8_epi16(_mm512_castsi512_si256(b)));
      _mm512_storeu_si512(units + n + 32, _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(b, 1)));
      p += taken;
      n += taken;
      continue;
    }
    // Bytes past the line load as 0, neither leads nor continuations.
    const uint64_t continuations =
        _mm512_cmpeq_epi8_mask(_mm512_and_si512(b, top2), continuationBits);
    const uint64_t leads2 = _mm512_cmpeq_epi8_mask(_mm512_and_si512(b, top3), top2);
    const uint64_t leads3 = _mm512_cmpeq_epi8_mask(_mm512_and_si512(b, top4), top3);
    const uint64_t leads4 = _mm512_cmpeq_epi8_mask(_mm512_and_si512(b, top4), top4);
    // Leads of units below LeastMultiByteUnit: the line fails there, in the one-sequence step.
    const uint64_t lowLeads =
        _mm512_mask_cmplt_epu8_mask(leads2, b, leastWholeTwoByteLead) |
        _mm512_mask_cmplt_epu8_mask(_mm512_cmpeq_epi8_mask(b, lowUnitsThreeByteLead), b1,
                                    leastByteAfterE0);
    // The continuations that bytes 0-63 expect, and those they expect in the two bytes
    // after the window (bits 0 and 1 of beyond), which are bytes 62 and 63 of b2.
    const uint64_t expected = ((leads2 | leads3) << 1) | (leads3 << 2);
    const uint64_t beyond = ((leads2 | leads3) >> 63) | (leads3 >> 62 & 1) | (leads3 >> 63 << 1);
    const uint64_t following =
        _mm512_cmpeq_epi8_mask(_mm512_and_si512(b2, top2), continuationBits) >> 62;
    const uint64_t beyondInLine = left >= 66 ? 3 : left == 65 ? 1 : 0;
    // Every continuation where a lead expects one and nowhere else, none past the end of
    // the line, no four-byte lead and no lead of a unit below LeastMultiByteUnit.
    if (expected != continuations || (beyond & ~following) != 0 || (beyond & ~beyondInLine) != 0 ||
        leads4 != 0 || lowLeads != 0) {
      break;
    }
    const uint64_t starts = _bzhi_u64(~continuations, static_cast<uint32_t>(taken));
    for (int h = 0; h < 2 && 32 * h < static_cast<int>(taken); ++h) {
      const __m512i w = _mm512_cvtepu8_epi16(h == 0 ? _mm512_castsi512_si256(b)
                                                    : _mm512_extracti64x4_epi64(b, 1));
      const __m512i next =
          _mm512_and_si512(_mm512_cvtepu8_epi16(h == 0 ? _mm512_castsi512_si256(b1)
                                                       : _mm512_extracti64x4_epi64(b1, 1)),
                           low6);
      const uint32_t half2 = static_cast<uint32_t>(leads2 >> (32 * h));
      const uint32_t half3 = static_cast<uint32_t>(leads3 >> (32 * h));
      const __m512i two = _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(w, low5), 6), next);
      __m512i unitAt = _mm512_mask_mov_epi16(w, half2, two);
      if (half3 != 0) {
        const __m512i after =
            _mm512_and_si512(_mm512_cvtepu8_epi16(h == 0 ? _mm512_castsi512_si256(b2)
                                                         : _mm512_extracti64x4_epi64(b2, 1)),
                             low6);
        const __m512i three = _mm512_or_si512(
            _mm512_or_si512(_mm512_slli_epi16(w, 12), _mm512_slli_epi16(next, 6)), after);
        unitAt = _mm512_mask_mov_epi16(unitAt, half3, three);
      }
      const uint32_t halfStarts = static_cast<uint32_t>(starts >> (32 * h));
      _mm512_storeu_si512(units + n, _mm512_maskz_compress_epi16(halfStarts, unitAt));
      n += static_cast<size_t>(__builtin_popcount(halfStarts));
    }
    const size_t spill = (beyond & 2) != 0 ? 2 : (beyond & 1);
    p += taken + spill;
  }
  pAt = p;
  nAt = n;
}

// 64 bytes a step; the loads are masked to the count bytes.
uint32_t OrdinaryRunLength(const char* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; i += 64) {
    const uint32_t left = count - i;
    // A plain load for a whole block: the buffer has just been filled by a copy, and a
    // masked load waits for bytes still on their way to memory, which is slower.
    const __m512i block = left >= 64
                              ? _mm512_loadu_si512(bytes + i)
                              : _mm512_maskz_loadu_epi8(_bzhi_u64(~uint64_t{0}, left), bytes + i);
    // Bytes past the count load as 0, which no rule looks for.
    uint64_t rule = 0;
    for (const unsigned char byte : LineRuleBytes)
      rule |= _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8(static_cast<char>(byte)));
    if (rule != 0) return i + static_cast<uint32_t>(__builtin_ctzll(rule));
  }
  return count;
}

// 64 units a step; the low bytes of two registers of units are gathered by one byte
// permute, which is cheaper than narrowing stores. Loads and stores are masked to the count
// units in the last step only.
void Narrow(const char16_t* units, size_t count, char* dest, const unsigned char* table) {
  const __m512i firstLetter = _mm512_set1_epi16(0x0410);
  const __m512i letterCount = _mm512_set1_epi16(0x40);
  const __m512i asciiCount = _mm512_set1_epi16(0x80);
  const __m512i letterShift = _mm512_set1_epi16(0x0410 - 0xC0);
  alignas(64) static constexpr unsigned char EvenBytes[64] = {
      0,  2,  4,   6,   8,   10,  12,  14,  16,  18,  20,  22,  24,  26,  28,  30,
      32, 34, 36,  38,  40,  42,  44,  46,  48,  50,  52,  54,  56,  58,  60,  62,
      64, 66, 68,  70,  72,  74,  76,  78,  80,  82,  84,  86,  88,  90,  92,  94,
      96, 98, 100, 102, 104, 106, 108, 110, 112, 114, 116, 118, 120, 122, 124, 126};
  const __m512i lowBytes = _mm512_load_si512(EvenBytes);
  for (size_t i = 0; i < count; i += 64) {
    const size_t left = count - i;
    __m512i u[2];
    uint64_t in = ~uint64_t{0};
    if (left >= 64) {
      u[0] = _mm512_loadu_si512(units + i);
      u[1] = _mm512_loadu_si512(units + i + 32);
    } else {
      in = _bzhi_u64(in, static_cast<uint32_t>(left));
      u[0] = _mm512_maskz_loadu_epi16(static_cast<uint32_t>(in), units + i);
      u[1] = _mm512_maskz_loadu_epi16(static_cast<uint32_t>(in >> 32), units + i + 32);
    }
    __m512i bytes[2];
    uint64_t plain = 0;
    for (int h = 0; h < 2; ++h) {
      const uint64_t ascii = _mm512_cmplt_epu16_mask(u[h], asciiCount);
      const uint64_t letter =
          _mm512_cmplt_epu16_mask(_mm512_sub_epi16(u[h], firstLetter), letterCount);
      bytes[h] = _mm512_mask_sub_epi16(u[h], static_cast<uint32_t>(letter), u[h], letterShift);
      plain |= (ascii | letter) << (32 * h);
    }
    const __m512i narrowed = _mm512_permutex2var_epi8(bytes[0], lowBytes, bytes[1]);
    if (left >= 64) {
      _mm512_storeu_si512(dest + i, narrowed);
    } else {
      _mm512_mask_storeu_epi8(dest + i, in, narrowed);
    }
    for (uint64_t others = in & ~plain; others != 0; others &= others - 1) {
      const size_t k = i + static_cast<size_t>(__builtin_ctzll(others));
      dest[k] = static_cast<char>(table[units[k]]);
    }
  }
}

// The window's bytes at w, and for each of them the byte `back` places before it: looked
// back at, so that the windows follow each other at a fixed stride and each byte is judged by
// the bytes before it. Bytes before first or at or past length count as 0.
__m512i LoadWindow(const unsigned char* bytes, size_t length, size_t w) {
  if (w + 64 <= length) return _mm512_loadu_si512(bytes + w);
  // A lane whose bit is clear is not read, whatever its address.
  return _mm512_maskz_loadu_epi8(_bzhi_u64(~uint64_t{0}, static_cast<uint32_t>(length - w)),
                                 bytes + w);
}

__m512i LookBack(const unsigned char* bytes, size_t first, size_t length, size_t w, __m512i b,
                 uint32_t back) {
  if (w >= first + back && w - back + 64 <= length) return _mm512_loadu_si512(bytes + w - back);
  alignas(64) static constexpr unsigned char Down[64] = {
      0,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
      21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42,
      43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62};
  // Each lane takes the one before it, back times over; the first lanes, bytes before w.
  __m512i moved = b;
  const __m512i down = _mm512_load_si512(Down);
  for (uint32_t k = 0; k < back; ++k)
    moved = _mm512_maskz_permutexvar_epi8(~uint64_t{1}, down, moved);
  for (uint32_t k = 1; k <= back; ++k) {
    if (w >= first + k)
      moved =
          _mm512_mask_set1_epi8(moved, uint64_t{1} << (back - k), static_cast<char>(bytes[w - k]));
  }
  return moved;
}

// 64-byte windows of the sequences that every reading of UTF-8 decodes alike; each gives
// one byte at its last byte, and those bytes are gathered by one compress. A byte is judged
// by the two before it (a continuation must follow a lead that expects it), so the windows
// need not wait for each other: a sequence may begin in one and end in the next. Where a
// window holds anything else, the sequences before it are taken and the step ends at the
// start of the first that is not. A line's last window ends with the line.
void RecodeRun(const unsigned char* bytes, size_t length, size_t& pAt, char* dest, size_t& nAt,
               const unsigned char* table, const uint64_t* exact, TLineEnds* lines) {
  constexpr size_t NoEnd = ~size_t{0};
  const size_t first = pAt;
  size_t p = pAt;
  size_t n = nAt;
  const __m512i top2 = _mm512_set1_epi8(static_cast<char>(0xC0));
  const __m512i continuationBits = _mm512_set1_epi8(static_cast<char>(0x80));
  // Two-byte leads from the least whose units all reach LeastMultiByteUnit to DF; three-byte
  // leads E1-EF, those after the one lead that can give such low units.
  constexpr unsigned char FirstThreeByteLead = ThreeByteLeadOfLowUnits + 1;
  const __m512i twoByteLead = _mm512_set1_epi8(static_cast<char>(LeastWholeTwoByteLead));
  const __m512i twoByteLeads = _mm512_set1_epi8(static_cast<char>(0xE0 - LeastWholeTwoByteLead));
  const __m512i threeByteLead = _mm512_set1_epi8(static_cast<char>(FirstThreeByteLead));
  const __m512i threeByteLeads = _mm512_set1_epi8(static_cast<char>(0xF0 - FirstThreeByteLead));
  // U+0410-U+043F is D0 90-BF, U+0440-U+044F is D1 80-8F: C0-FF in Windows-1251, which is
  // the continuation byte plus 30 or plus 70.
  const __m512i d0 = _mm512_set1_epi8(static_cast<char>(0xD0));
  const __m512i d1 = _mm512_set1_epi8(static_cast<char>(0xD1));
  const __m512i d0First = _mm512_set1_epi8(static_cast<char>(0x90));
  const __m512i d1Last = _mm512_set1_epi8(static_cast<char>(0x8F));
  const __m512i d0Shift = _mm512_set1_epi8(0x30);
  const __m512i d1Shift = _mm512_set1_epi8(0x70);
  const __m512i space = _mm512_set1_epi8(0x20);
  while (p < length) {
    // The window: 64 bytes at w, of which those from `from` on are new; a line's last
    // window ends with it, overlapping bytes already taken where the line is long enough.
    size_t w = p;
    uint32_t from = 0;
    if (length - p < 64 && length - first >= 64) {
      w = length - 64;
      from = static_cast<uint32_t>(p - w);
    }
    const uint32_t to = length - w < 64 ? static_cast<uint32_t>(length - w) : 64;
    const uint64_t fresh = _bzhi_u64(~uint64_t{0}, to) & ~_bzhi_u64(~uint64_t{0}, from);
    const __m512i b = LoadWindow(bytes, length, w);
    const uint64_t ascii = ~_mm512_movepi8_mask(b) & fresh;
    // The rules' bytes, looked for only where there is a control byte.
    uint64_t lf = 0;
    uint64_t cr = 0;
    uint64_t eod = 0;
    if ((_mm512_cmplt_epu8_mask(b, space) & fresh) != 0) {
      lf = _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8(static_cast<char>(LF))) & fresh;
      cr = _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8(static_cast<char>(CR))) & fresh;
      eod = _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8(static_cast<char>(EndOfData))) & fresh;
    }
    // ASCII alone, where no lead before the window waits for a continuation.
    if (ascii == fresh && (lf | cr | eod) == 0 && (p == first || bytes[p - 1] < 0xC0) &&
        (p < first + 2 || bytes[p - 2] < 0xE0)) {
      _mm512_mask_storeu_epi8(dest + n, _bzhi_u64(~uint64_t{0}, to - from),
                              _mm512_maskz_compress_epi8(fresh, b));
      n += to - from;
      p = w + to;
      continue;
    }
    // A line end that needs nothing more (LF, a CR with the LF after it) is taken when the
    // step takes lines; any other rule's byte ends the step.
    const uint64_t pairedCr = cr & (lf >> 1);
    const uint64_t ruled = lines != nullptr ? (cr & ~pairedCr) | eod : lf | cr | eod;
    const __m512i back1 = LookBack(bytes, first, length, w, b, 1);
    const __m512i back2 = LookBack(bytes, first, length, w, b, 2);
    const uint64_t continuation =
        _mm512_cmpeq_epi8_mask(_mm512_and_si512(b, top2), continuationBits);
    const uint64_t lead = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(b, twoByteLead), twoByteLeads) |
                          _mm512_cmplt_epu8_mask(_mm512_sub_epi8(b, threeByteLead), threeByteLeads);
    const uint64_t after2 =
        _mm512_cmplt_epu8_mask(_mm512_sub_epi8(back1, twoByteLead), twoByteLeads);
    const uint64_t after3 =
        _mm512_cmplt_epu8_mask(_mm512_sub_epi8(back1, threeByteLead), threeByteLeads);
    const uint64_t third =
        _mm512_cmplt_epu8_mask(_mm512_sub_epi8(back2, threeByteLead), threeByteLeads);
    // A byte after a lead, or two after a three-byte lead, must continue it; no other may.
    const uint64_t expected = after2 | after3 | third;
    const uint64_t fits = (expected & continuation) | (~expected & ((ascii | lead) & fresh));
    uint64_t unfit = (~fits | ruled) & fresh;
    // At the end a lead, or a three-byte lead and one continuation, is cut short.
    if (w + to == length)
      unfit |= (lead | (after3 & continuation)) & fresh & (uint64_t{1} << (to - 1));
    const uint32_t stop = unfit != 0 ? static_cast<uint32_t>(__builtin_ctzll(unfit)) : to;
    // A CR in the window's last byte waits for the next window, which sees the byte after it.
    const bool crNext = stop == to - 1 && (cr >> stop & 1) != 0 && lines != nullptr &&
                        (expected >> stop & 1) == 0 && w + to < length;
    // A sequence ends at each ASCII byte and at the last continuation of each lead.
    const uint64_t ends = (ascii & ~expected) | (continuation & (after2 | third));
    const uint64_t taken = ends & _bzhi_u64(~uint64_t{0}, stop) & fresh;
    const uint64_t d0Letters =
        _mm512_cmpeq_epi8_mask(back1, d0) & _mm512_cmpge_epu8_mask(b, d0First);
    const uint64_t d1Letters =
        _mm512_cmpeq_epi8_mask(back1, d1) & _mm512_cmple_epu8_mask(b, d1Last);
    __m512i narrowed = _mm512_mask_add_epi8(b, d0Letters, b, d0Shift);
    narrowed = _mm512_mask_add_epi8(narrowed, d1Letters, b, d1Shift);
    const uint32_t count = static_cast<uint32_t>(__builtin_popcountll(taken));
    const __m512i gathered = _mm512_maskz_compress_epi8(taken, narrowed);
    _mm512_mask_storeu_epi8(dest + n, _bzhi_u64(~uint64_t{0}, count), gathered);
    // An LF without its CR gets one: the bytes from it on go one place further for each.
    const uint64_t bare = lf & ~(cr << 1) & taken;
    uint32_t inserted = 0;
    for (uint64_t left = bare; left != 0; left &= left - 1) {
      const uint32_t k = static_cast<uint32_t>(__builtin_ctzll(left));
      const uint32_t at =
          static_cast<uint32_t>(__builtin_popcountll(taken & _bzhi_u64(~uint64_t{0}, k)));
      ++inserted;
      _mm512_mask_storeu_epi8(dest + n + inserted,
                              _bzhi_u64(~uint64_t{0}, count) & ~_bzhi_u64(~uint64_t{0}, at),
                              gathered);
      dest[n + at + inserted - 1] = static_cast<char>(StepLineEnd[0]);
    }
    // The other sequences are looked up: their unit from the bytes, its byte from the table.
    // One without a form of its own ends the step where it begins.
    uint64_t kept = taken;
    size_t end = stop < to && !crNext ? NoEnd : w + (crNext ? stop : to);
    for (uint64_t others = taken & ~ascii & ~d0Letters & ~d1Letters; others != 0;
         others &= others - 1) {
      const uint32_t k = static_cast<uint32_t>(__builtin_ctzll(others));
      const unsigned char* at = bytes + w + k;
      const uint32_t unit = (third >> k & 1) != 0 ? ((at[-2] & 0x0Fu) << 12) |
                                                        ((at[-1] & 0x3Fu) << 6) | (at[0] & 0x3Fu)
                                                  : ((at[-1] & 0x1Fu) << 6) | (at[0] & 0x3Fu);
      const uint64_t below = _bzhi_u64(~uint64_t{0}, k);
      if ((exact[unit >> 6] >> (unit & 63) & 1) == 0) {
        kept = taken & below;
        end = w + k - ((third >> k & 1) != 0 ? 2 : 1);
        break;
      }
      dest[n + __builtin_popcountll(taken & below) + __builtin_popcountll(bare & below)] =
          static_cast<char>(table[unit]);
    }
    if (lines != nullptr && (lf & kept) != 0) {
      const uint32_t k = 63 - static_cast<uint32_t>(__builtin_clzll(lf & kept));
      const uint64_t upTo = _bzhi_u64(~uint64_t{0}, k + 1);
      lines->count += static_cast<uint64_t>(__builtin_popcountll(lf & kept));
      lines->bytesAfter = w + k + 1;
      lines->destAfter = n + static_cast<size_t>(__builtin_popcountll(kept & upTo) +
                                                 __builtin_popcountll(bare & upTo));
    }
    n += static_cast<size_t>(__builtin_popcountll(kept) + __builtin_popcountll(bare & kept));
    if (end != NoEnd && kept != taken) {
      p = end;
      break;
    }
    if (end == NoEnd) {
      // The step ends where the first sequence that does not fit begins: at the byte, or at
      // the lead whose continuation it should be.
      const size_t at = w + stop;
      p = (expected >> stop & 1) == 0 ? at : (after2 | after3) >> stop & 1 ? at - 1 : at - 2;
      break;
    }
    p = end;
  }
  pAt = p;
  nAt = n;
}

}  // namespace

const TSteps Avx512Steps = {slAvx512, "avx512", DecodeRun, OrdinaryRunLength, Narrow, RecodeRun};
