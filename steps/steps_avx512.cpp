// vandrel: the AVX-512 steps (F, BW, VL, VBMI, VBMI2), for processors that have them.
//
// This source alone is compiled for AVX-512: it must define no inline function or template
// that another source could also instantiate (nothing from the standard library beyond
// plain types), or the linker could keep this source's copy for everyone.
#include <immintrin.h>

#include "steps/steps.h"
#include "steps/utf8_rule.h"

namespace {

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

// Makes x opaque to the compiler, so that it stays in a register rather than being made
// again where it is used.
void Hold(__m512i& x) {
  asm("" : "+v"(x));
}

// Whether a unit has a form of its own in the narrowing table, by the map's bits.
bool HasOwnForm(const uint64_t* exact, uint32_t unit) {
  return (exact[unit >> 6] >> (unit & 63) & 1) != 0;
}

// The byte of each unit of the ranges that most text outside ASCII keeps to, for one
// narrowing table: U+0400-U+047F (D0 and D1 leads; U+0410-U+044F by the same arithmetic as
// every level), U+0080-U+00BF (C2), U+2000-U+203F (E2 80) and U+2100-U+213F (E2 84); 0
// where a unit has no form of its own.
struct TRanges {
  __m512i cyrillic[2];
  __m512i latin;
  __m512i punctuation;
  __m512i letterlike;
  const unsigned char* table;
  const uint64_t* exact;
  uint32_t changes;
};

__m512i RangeOf(uint32_t first, const unsigned char* table, const uint64_t* exact) {
  alignas(64) unsigned char bytes[64];
  for (uint32_t k = 0; k < 64; ++k) {
    const uint32_t unit = first + k;
    const bool letter = unit >= 0x0410 && unit <= 0x044F;
    bytes[k] = letter                    ? static_cast<unsigned char>(unit - 0x0410 + 0xC0)
               : HasOwnForm(exact, unit) ? table[unit]
                                         : 0;
  }
  return _mm512_load_si512(bytes);
}

// Made for the table of the last call, and kept while calls give the same one, unchanged. The
// program converts on one thread; a plain static, as the Windows toolchain's thread-local storage
// need not keep a register's alignment.
const TRanges& RangesFor(const unsigned char* table, const uint64_t* exact) {
  static TRanges ranges{};
  if (ranges.table != table || ranges.exact != exact || ranges.changes != StepTableChanges) {
    ranges.cyrillic[0] = RangeOf(0x0400, table, exact);
    ranges.cyrillic[1] = RangeOf(0x0440, table, exact);
    ranges.latin = RangeOf(0x0080, table, exact);
    ranges.punctuation = RangeOf(0x2000, table, exact);
    ranges.letterlike = RangeOf(0x2100, table, exact);
    ranges.table = table;
    ranges.exact = exact;
    ranges.changes = StepTableChanges;
  }
  return ranges;
}

// The last window of a step that ended a line.
struct TEnded {
  size_t w;       // the window
  size_t n;       // where its bytes were written
  uint64_t ends;  // its line ends taken
  uint64_t kept;  // its sequences taken
  uint64_t bare;  // its LFs that got a CR
};

// Characters without a form of their own taken by their substitute, where the caller asks.
struct TReplacing {
  bool on = false;
  uint64_t linesBefore = 0;  // the lines ended before the step
  uint64_t ended = 0;        // taken in the lines that the step ended
  uint64_t firstLinesBefore = 0;
  uint64_t pending = 0;  // taken in the line not yet ended
  // The lines ended up to a line end that the step takes: their replaced are counted.
  void LineEnded() {
    ended += pending;
    pending = 0;
  }
};

// The unit of the sequence that ends at bytes[k], of two bytes or, where third, three.
uint32_t UnitEndingAt(const unsigned char* at, bool third) {
  return third ? ((at[-2] & 0x0Fu) << 12) | ((at[-1] & 0x3Fu) << 6) | (at[0] & 0x3Fu)
               : ((at[-1] & 0x1Fu) << 6) | (at[0] & 0x3Fu);
}

// The constants of the windows of the looked-up ranges, kept in registers: left to itself
// the compiler makes some again in every window.
struct TRangeWindowConstants {
  __m512i top2 = _mm512_set1_epi8(static_cast<char>(0xC0));
  __m512i twoByteLead = _mm512_set1_epi8(static_cast<char>(0xC2));
  __m512i twoByteLeads = _mm512_set1_epi8(0xE0 - 0xC2);
  __m512i d0 = _mm512_set1_epi8(static_cast<char>(0xD0));
  __m512i d1 = _mm512_set1_epi8(static_cast<char>(0xD1));
  __m512i notBit0 = _mm512_set1_epi8(static_cast<char>(0xFE));
  __m512i bit6 = _mm512_set1_epi8(0x40);
  __m512i e2 = _mm512_set1_epi8(static_cast<char>(0xE2));
  __m512i mid80 = _mm512_set1_epi8(static_cast<char>(0x80));
  __m512i mid84 = _mm512_set1_epi8(static_cast<char>(0x84));
  __m512i notBit2 = _mm512_set1_epi8(static_cast<char>(0xFB));
  __m512i lfs = _mm512_set1_epi8(static_cast<char>(LF));
  __m512i crs = _mm512_set1_epi8(static_cast<char>(CR));
  __m512i dataEnds = _mm512_set1_epi8(static_cast<char>(EndOfData));
  __m512i cyrillic0;
  __m512i cyrillic1;
  __m512i latin;
  __m512i punctuation;
  __m512i letterlike;

  [[gnu::always_inline]] explicit TRangeWindowConstants(const TRanges& ranges)
      : cyrillic0(ranges.cyrillic[0]),
        cyrillic1(ranges.cyrillic[1]),
        latin(ranges.latin),
        punctuation(ranges.punctuation),
        letterlike(ranges.letterlike) {
    Hold(top2);
    Hold(twoByteLead);
    Hold(twoByteLeads);
    Hold(d0);
    Hold(d1);
    Hold(notBit0);
    Hold(bit6);
    Hold(e2);
    Hold(mid80);
    Hold(mid84);
    Hold(notBit2);
    Hold(lfs);
    Hold(crs);
    Hold(dataEnds);
    Hold(cyrillic0);
    Hold(cyrillic1);
    Hold(latin);
    Hold(punctuation);
    Hold(letterlike);
  }
};

// Writes the bytes taken of a window, each bare LF after a CR (crs: CRs): 64 bytes, of
// which those past the window's slots hold anything (the room after them takes at least 64).
// The expand's mask: each byte taken is one slot and each bare LF two, the CR's first.
[[gnu::always_inline]] inline void PutExpanded(__m512i narrowed, uint64_t taken, uint64_t bare,
                                               __m512i crs, char* at) {
  const __m512i gathered = _mm512_maskz_compress_epi8(taken, narrowed);
  constexpr uint64_t Odd = 0xAAAAAAAAAAAAAAAA;
  const uint64_t spread0 = _pdep_u64(taken, Odd) | _pdep_u64(bare, ~Odd);
  const uint64_t spread1 = _pdep_u64(taken >> 32, Odd) | _pdep_u64(bare >> 32, ~Odd);
  const uint32_t before = static_cast<uint32_t>(__builtin_popcountll(spread0));
  // The first half's slots may fill all 64 only where the second half has none.
  const uint64_t after = _pext_u64(Odd, spread1) << (before & 63);
  const uint64_t slots = _pext_u64(Odd, spread0) | (before < 64 ? after : 0);
  _mm512_storeu_si512(at, _mm512_mask_expand_epi8(crs, slots, gathered));
}

// The same, the CRs' room made only where there are bare LFs.
[[gnu::always_inline]] inline void Put(__m512i narrowed, uint64_t taken, uint64_t bare, __m512i crs,
                                       char* at) {
  if (bare != 0)
    PutExpanded(narrowed, taken, bare, crs, at);
  else
    _mm512_storeu_si512(at, _mm512_maskz_compress_epi8(taken, narrowed));
}

// The place after the last LF of bytes[from, to), which holds one.
size_t AfterLastLf(const char* bytes, size_t from, size_t to) {
  const __m512i lfs = _mm512_set1_epi8(LF);
  size_t end = to;
  while (end - from >= 64) {
    const uint64_t hit = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(bytes + end - 64), lfs);
    if (hit != 0) return end - static_cast<size_t>(__builtin_clzll(hit));
    end -= 64;
  }
  while (bytes[end - 1] != LF) --end;
  return end;
}

// Nearly every window of Cyrillic business text holds nothing but ASCII, line ends and two-byte
// sequences, most led by C2, D0 and D1, and the three-byte ones of E2 80 and E2 84. Those
// windows are taken here, from bytes[pAt] on (at least first + 2), whole, without a branch on
// what they hold (which is as good as unpredictable, and a wrong guess costs more than the
// lookups): each byte is judged by the bytes before it, read again where they lie. Returns
// at the first window that holds anything else (a character without a form among them), or
// that the bytes do not fill. A loop of its own, whose few constants and masks stay in
// registers; where the last line taken ends is found once, when it returns.
[[gnu::noinline]] void TakeQuickWindows(const unsigned char* bytes, size_t length, size_t& pAt,
                                        char* dest, size_t& nAt, const TRanges& ranges,
                                        bool takeLines, uint64_t& lineCount, TEnded& last,
                                        TReplacing& replacing) {
  TRangeWindowConstants constants(ranges);
  auto& [top2, twoByteLead, twoByteLeads, d0, d1, notBit0, bit6, e2, mid80, mid84, notBit2, lfs,
         crs, dataEnds, cyrillic0, cyrillic1, latin, punctuation, letterlike] = constants;
  size_t p = pAt;
  size_t n = nAt;
  const size_t entry = p;
  const size_t entryN = n;
  uint64_t lines = 0;
  for (; length - p >= 64; p += 64) {
    const __m512i b = _mm512_loadu_si512(bytes + p);
    const __m512i b1 = _mm512_loadu_si512(bytes + p - 1);
    const __m512i b2 = _mm512_loadu_si512(bytes + p - 2);
    const uint64_t high = _mm512_movepi8_mask(b);
    const uint64_t continuation = _mm512_cmplt_epi8_mask(b, top2);
    const uint64_t lf = _mm512_cmpeq_epi8_mask(b, lfs);
    const uint64_t cr = _mm512_cmpeq_epi8_mask(b, crs);
    // A CR with its LF after it stays as it is; an LF without one gets one.
    const uint64_t bare = lf & ~(cr << 1);
    const uint64_t otherRules = (cr & ~(lf >> 1)) | _mm512_cmpeq_epi8_mask(b, dataEnds);
    const uint64_t lead2 = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(b, twoByteLead), twoByteLeads);
    const uint64_t lead3 = _mm512_cmpeq_epi8_mask(b, e2);
    const uint64_t after2 = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(b1, twoByteLead), twoByteLeads);
    const uint64_t afterLetter = _mm512_cmpeq_epi8_mask(_mm512_and_si512(b1, notBit0), d0);
    const uint64_t afterC2 = _mm512_cmpeq_epi8_mask(b1, twoByteLead);
    const uint64_t after3 = _mm512_cmpeq_epi8_mask(b1, e2);
    const uint64_t third = _mm512_cmpeq_epi8_mask(b2, e2);
    const uint64_t middles =
        _mm512_mask_cmpeq_epi8_mask(after3, _mm512_and_si512(b, notBit2), mid80);
    const uint64_t after84 = _mm512_mask_cmpeq_epi8_mask(third, b1, mid84);
    const uint64_t afterD1 = _mm512_cmpeq_epi8_mask(b1, d1);
    const uint64_t unfit = (high ^ (continuation | lead2 | lead3)) |
                           (continuation ^ (after2 | after3 | third)) |
                           (after2 & ~(afterLetter | afterC2)) | (after3 & ~middles) | otherRules |
                           (takeLines ? 0 : lf);
    const bool cut = length - p == 64 && ((lead2 >> 63) | (lead3 >> 62)) != 0;
    const uint64_t taken = ~(lead2 | lead3 | after3);
    const uint32_t slotCount =
        static_cast<uint32_t>(__builtin_popcountll(taken) + __builtin_popcountll(bare));
    if (unfit != 0 || cut || slotCount > 64) break;
    const __m512i fromCyrillic =
        _mm512_permutex2var_epi8(cyrillic0, _mm512_mask_add_epi8(b, afterD1, b, bit6), cyrillic1);
    const __m512i fromMarks = _mm512_permutex2var_epi8(
        punctuation, _mm512_mask_add_epi8(b, after84, b, bit6), letterlike);
    const __m512i fromLatin = _mm512_permutexvar_epi8(b, latin);
    __m512i narrowed = _mm512_mask_mov_epi8(b, afterLetter, fromCyrillic);
    narrowed = _mm512_mask_mov_epi8(narrowed, third, fromMarks);
    narrowed = _mm512_mask_mov_epi8(narrowed, afterC2, fromLatin);
    if (_mm512_mask_testn_epi8_mask(afterLetter | third | afterC2, narrowed, narrowed) != 0) break;
    // Where lines are taken, one window in a few of XML ends one, at random: the CRs' room is
    // made in every window, with no branch on whether there are any. Where not, there are none.
    if (takeLines)
      PutExpanded(narrowed, taken, bare, crs, dest + n);
    else
      _mm512_storeu_si512(dest + n, _mm512_maskz_compress_epi8(taken, narrowed));
    lines += static_cast<uint64_t>(__builtin_popcountll(lf));
    n += slotCount;
  }
  // An LF is written as itself, and no other byte is written as one: a byte is written for a
  // character here only where the character is that byte's own.
  if (lines != 0) {
    lineCount += lines;
    replacing.LineEnded();
    last = TEnded{AfterLastLf(reinterpret_cast<const char*>(bytes), entry, p) - 1,
                  AfterLastLf(dest, entryN, n) - 1, 1, 1, 0};
  }
  pAt = p;
  nAt = n;
}

// The windows of the looked-up ranges: the quick ones above, and here any other whose
// sequences are all of those ranges or looked up one by one, each byte judged by the leads
// before it, carried over from the window before. Returns at the first window that holds
// anything else, or that the bytes do not fill; the general way takes that one.
__attribute__((noinline)) void RecodeRangeWindows(const unsigned char* bytes, size_t first,
                                                  size_t length, size_t& pAt, char* dest,
                                                  size_t& nAt, const TRanges& ranges,
                                                  bool takeLines, uint64_t& lineCount, TEnded& last,
                                                  TReplacing& replacingAt) {
  size_t p = pAt;
  if (length - p < 64) return;
  // The leads in the two bytes before the window, as a window before it would give them.
  const unsigned char before1 = p >= first + 1 ? bytes[p - 1] : 0;
  const unsigned char before2 = p >= first + 2 ? bytes[p - 2] : 0;
  // A sequence of three bytes or more that the window would go on is the general way's,
  // but for the two ranges of E2.
  if ((before1 >= 0xE0 && before1 != 0xE2) || (before2 >= 0xE0 && before2 != 0xE2)) return;
  if (before2 == 0xE2 && before1 != 0x80 && before1 != 0x84) return;
  uint64_t lead2Before;
  uint64_t otherBefore;
  uint64_t lead3Before;
  uint64_t d1Before;
  uint64_t c2Before;
  uint64_t mid84Before;
  const auto carry = [&](unsigned char before1, unsigned char before2) {
    constexpr uint64_t Top = uint64_t{1} << 63;
    const bool twoByteBefore = before1 >= 0xC2 && before1 <= 0xDF;
    lead2Before = twoByteBefore ? Top : 0;
    otherBefore = twoByteBefore && (before1 & 0xFE) != 0xD0 && before1 != 0xC2 ? Top : 0;
    lead3Before = (before1 == 0xE2 ? Top : 0) | (before2 == 0xE2 ? Top >> 1 : 0);
    d1Before = before1 == 0xD1 ? Top : 0;
    c2Before = before1 == 0xC2 ? Top : 0;
    mid84Before = before2 == 0xE2 && before1 == 0x84 ? Top : 0;
  };
  carry(before1, before2);
  TRangeWindowConstants constants(ranges);
  auto& [top2, twoByteLead, twoByteLeads, d0, d1, notBit0, bit6, e2, mid80, mid84, notBit2, lfs,
         crs, dataEnds, cyrillic0, cyrillic1, latin, punctuation, letterlike] = constants;
  size_t n = nAt;
  uint64_t lines = lineCount;
  TEnded ended = last;
  TReplacing replacing = replacingAt;
  for (; length - p >= 64; p += 64) {
    if (p >= first + 2) {
      const size_t before = p;
      TakeQuickWindows(bytes, length, p, dest, n, ranges, takeLines, lines, ended, replacing);
      if (length - p < 64) break;
      // What those windows leave for the next: the leads of their last two bytes.
      if (p != before) carry(bytes[p - 1], bytes[p - 2]);
    }
    const __m512i b = _mm512_loadu_si512(bytes + p);
    const uint64_t high = _mm512_movepi8_mask(b);
    const uint64_t continuation = _mm512_cmplt_epi8_mask(b, top2);
    const uint64_t letterLead = _mm512_cmpeq_epi8_mask(_mm512_and_si512(b, notBit0), d0);
    const uint64_t leadD1 = _mm512_cmpeq_epi8_mask(b, d1);
    const uint64_t lf = _mm512_cmpeq_epi8_mask(b, lfs);
    const uint64_t cr = _mm512_cmpeq_epi8_mask(b, crs);
    // A CR with its LF after it stays as it is; an LF without one gets one.
    const uint64_t bare = lf & ~(cr << 1);
    const uint64_t otherRules = (cr & ~(lf >> 1)) | _mm512_cmpeq_epi8_mask(b, dataEnds);
    const uint64_t leadC2 = _mm512_cmpeq_epi8_mask(b, twoByteLead);
    const uint64_t lead2 = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(b, twoByteLead), twoByteLeads);
    const uint64_t others = lead2 & ~(letterLead | leadC2);
    const uint64_t lead3 = _mm512_cmpeq_epi8_mask(b, e2);
    const uint64_t after2 = lead2 << 1 | lead2Before >> 63;
    const uint64_t afterOther = others << 1 | otherBefore >> 63;
    const uint64_t after3 = lead3 << 1 | lead3Before >> 63;
    const uint64_t third = lead3 << 2 | lead3Before >> 62;
    const uint64_t afterC2 = leadC2 << 1 | c2Before >> 63;
    const uint64_t letters = after2 & ~afterC2 & ~afterOther;
    const uint64_t afterD1 = leadD1 << 1 | d1Before >> 63;
    const __m512i fromCyrillic =
        _mm512_permutex2var_epi8(cyrillic0, _mm512_mask_add_epi8(b, afterD1, b, bit6), cyrillic1);
    __m512i narrowed = _mm512_mask_mov_epi8(b, letters, fromCyrillic);
    // Where a looked-up unit has no form of its own (0 in its range's table).
    uint64_t formless = _mm512_mask_testn_epi8_mask(letters, fromCyrillic, fromCyrillic);
    uint64_t unfit = 0;
    // Signs are rarer than letters: their bytes are looked at only where there are some.
    uint64_t mid84Next = 0;
    if ((afterC2 | after3 | third) != 0) {
      // The middle byte of a three-byte sequence: 80 or 84.
      unfit |= after3 & ~_mm512_cmpeq_epi8_mask(_mm512_and_si512(b, notBit2), mid80);
      mid84Next = after3 & _mm512_cmpeq_epi8_mask(b, mid84);
      const uint64_t after84 = mid84Next << 1 | mid84Before >> 63;
      const __m512i fromMarks = _mm512_permutex2var_epi8(
          punctuation, _mm512_mask_add_epi8(b, after84, b, bit6), letterlike);
      const __m512i fromLatin = _mm512_permutexvar_epi8(b, latin);
      formless |= _mm512_mask_testn_epi8_mask(third, fromMarks, fromMarks) |
                  _mm512_mask_testn_epi8_mask(afterC2, fromLatin, fromLatin);
      narrowed = _mm512_mask_mov_epi8(narrowed, third, fromMarks);
      narrowed = _mm512_mask_mov_epi8(narrowed, afterC2, fromLatin);
    }
    const uint64_t taken = ~(lead2 | lead3 | after3);
    // Each byte taken gives one byte, and each LF without its CR two.
    const uint32_t slotCount =
        static_cast<uint32_t>(__builtin_popcountll(taken) + __builtin_popcountll(bare));
    // Every continuation where a lead expects one and nowhere else, every middle byte of a
    // three-byte sequence of the two ranges, a sequence cut by the window's end only where
    // the bytes go on, and room for the CRs.
    unfit |= (high ^ (continuation | lead2 | lead3)) | (continuation ^ (after2 | after3 | third)) |
             otherRules | (takeLines ? 0 : lf);
    const bool cut = length - p == 64 && ((lead2 >> 63) | (lead3 >> 62)) != 0;
    if (unfit != 0 || cut || slotCount > 64) break;
    // The sequences whose byte is written one by one: those of no looked-up range, and those
    // without a form, taken only where the caller asks (and counted).
    const uint64_t single = afterOther | formless;
    uint64_t replaced = 0;
    unsigned char singleBytes[64];  // by the place of the sequence's last byte
    if (single != 0) {
      for (uint64_t left = single; left != 0; left &= left - 1) {
        const uint32_t k = static_cast<uint32_t>(__builtin_ctzll(left));
        const uint32_t unit = UnitEndingAt(bytes + p + k, (third >> k & 1) != 0);
        if (!HasOwnForm(ranges.exact, unit)) replaced |= uint64_t{1} << k;
        singleBytes[k] = ranges.table[unit];
      }
      if (replaced != 0 && !replacing.on) break;
    }
    Put(narrowed, taken, bare, crs, dest + n);
    if (single != 0) {
      for (uint64_t left = single; left != 0; left &= left - 1) {
        const uint32_t k = static_cast<uint32_t>(__builtin_ctzll(left));
        const uint64_t below = _bzhi_u64(~uint64_t{0}, k);
        dest[n + __builtin_popcountll(taken & below) + __builtin_popcountll(bare & below)] =
            static_cast<char>(singleBytes[k]);
      }
    }
    if (lf != 0) replacing.LineEnded();
    if (replaced != 0) {
      const uint64_t firstBelow =
          _bzhi_u64(~uint64_t{0}, static_cast<uint32_t>(__builtin_ctzll(replaced)));
      if (replacing.ended + replacing.pending == 0) {
        replacing.firstLinesBefore = replacing.linesBefore + lines +
                                     static_cast<uint64_t>(__builtin_popcountll(lf & firstBelow));
      }
      // Those before the window's last line end are in lines it ended.
      const uint64_t endedPart =
          lf != 0 ? _bzhi_u64(~uint64_t{0}, 63 - static_cast<uint32_t>(__builtin_clzll(lf))) : 0;
      replacing.ended += static_cast<uint64_t>(__builtin_popcountll(replaced & endedPart));
      replacing.pending += static_cast<uint64_t>(__builtin_popcountll(replaced & ~endedPart));
    }
    lines += static_cast<uint64_t>(__builtin_popcountll(lf));
    ended = lf != 0 ? TEnded{p, n, lf, taken, bare} : ended;
    n += slotCount;
    // The leads the window leaves for the window after it.
    lead2Before = lead2;
    otherBefore = others;
    lead3Before = lead3;
    d1Before = leadD1;
    c2Before = leadC2;
    mid84Before = mid84Next;
  }
  pAt = p;
  nAt = n;
  lineCount = lines;
  last = ended;
  replacingAt = replacing;
}

// 64-byte windows of the sequences that every reading of UTF-8 decodes alike; each gives
// one byte at its last byte, and those bytes are gathered by one compress. A byte is judged
// by the two before it (a continuation must follow a lead that expects it), so the windows
// need not wait for each other: a sequence may begin in one and end in the next. Where a
// window holds anything else, the sequences before it are taken and the step ends at the
// start of the first that is not. A line's last window ends with the line.
void RecodeRun(const unsigned char* bytes, size_t length, size_t& pAt, char* dest, size_t& nAt,
               const unsigned char* table, const uint64_t* exact, TLineEnds* lines) {
  const size_t first = pAt;
  size_t p = pAt;
  size_t n = nAt;
  __m512i top2 = _mm512_set1_epi8(static_cast<char>(0xC0));
  __m512i continuationBits = _mm512_set1_epi8(static_cast<char>(0x80));
  // Two-byte leads from the least whose units all reach LeastMultiByteUnit to DF; three-byte
  // leads E1-EF, those after the one lead that can give such low units.
  constexpr unsigned char FirstThreeByteLead = ThreeByteLeadOfLowUnits + 1;
  __m512i twoByteLead = _mm512_set1_epi8(static_cast<char>(LeastWholeTwoByteLead));
  __m512i twoByteLeads = _mm512_set1_epi8(static_cast<char>(0xE0 - LeastWholeTwoByteLead));
  __m512i threeByteLead = _mm512_set1_epi8(static_cast<char>(FirstThreeByteLead));
  __m512i threeByteLeads = _mm512_set1_epi8(static_cast<char>(0xF0 - FirstThreeByteLead));
  __m512i d0 = _mm512_set1_epi8(static_cast<char>(0xD0));
  __m512i d1 = _mm512_set1_epi8(static_cast<char>(0xD1));
  __m512i notBit0 = _mm512_set1_epi8(static_cast<char>(0xFE));
  __m512i bit6 = _mm512_set1_epi8(0x40);
  __m512i c2 = _mm512_set1_epi8(static_cast<char>(0xC2));
  __m512i e2 = _mm512_set1_epi8(static_cast<char>(0xE2));
  __m512i e284 = _mm512_set1_epi8(static_cast<char>(0x84));
  const TRanges& ranges = RangesFor(table, exact);
  __m512i cyrillic0 = ranges.cyrillic[0];
  __m512i cyrillic1 = ranges.cyrillic[1];
  __m512i latinRange = ranges.latin;
  __m512i punctuationRange = ranges.punctuation;
  __m512i letterlikeRange = ranges.letterlike;
  __m512i space = _mm512_set1_epi8(0x20);
  __m512i lfs = _mm512_set1_epi8(static_cast<char>(LF));
  __m512i crs = _mm512_set1_epi8(static_cast<char>(CR));
  __m512i dataEnds = _mm512_set1_epi8(static_cast<char>(EndOfData));
  // Kept in registers: left to itself the compiler makes each again in every window.
  Hold(top2);
  Hold(continuationBits);
  Hold(twoByteLead);
  Hold(twoByteLeads);
  Hold(threeByteLead);
  Hold(threeByteLeads);
  Hold(d0);
  Hold(d1);
  Hold(notBit0);
  Hold(bit6);
  Hold(c2);
  Hold(e2);
  Hold(e284);
  Hold(cyrillic0);
  Hold(cyrillic1);
  Hold(latinRange);
  Hold(punctuationRange);
  Hold(letterlikeRange);
  Hold(space);
  Hold(lfs);
  Hold(crs);
  Hold(dataEnds);
  // The lines taken, kept here while the step runs.
  uint64_t lineCount = 0;
  TEnded last{0, 0, 1, 0, 0};
  TReplacing replacing;
  if (lines != nullptr) {
    replacing.on = lines->substitute;
    replacing.linesBefore = lines->count;
  }
  while (p < length) {
    RecodeRangeWindows(bytes, first, length, p, dest, n, ranges, lines != nullptr, lineCount, last,
                       replacing);
    if (p == length) break;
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
      lf = _mm512_cmpeq_epi8_mask(b, lfs) & fresh;
      cr = _mm512_cmpeq_epi8_mask(b, crs) & fresh;
      eod = _mm512_cmpeq_epi8_mask(b, dataEnds) & fresh;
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
    // 80-BF: below C0 as signed bytes, where ASCII is not.
    const uint64_t continuation = _mm512_cmplt_epi8_mask(b, top2);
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
    // Most two- and three-byte sequences are looked up in the window at once, by the lead
    // and the byte before the last: the units of their ranges, from the ranges' tables. All
    // are looked up in every window: a branch on which ones a window holds would be guessed
    // wrong too often.
    const uint64_t pairs = continuation & after2 & taken;
    const uint64_t triples = continuation & third & taken;
    const uint64_t letters =
        _mm512_mask_cmpeq_epi8_mask(pairs, _mm512_and_si512(back1, notBit0), d0);
    const uint64_t afterD1 = _mm512_mask_cmpeq_epi8_mask(letters, back1, d1);
    const uint64_t latin = _mm512_mask_cmpeq_epi8_mask(pairs, back1, c2);
    const uint64_t e2s = _mm512_mask_cmpeq_epi8_mask(triples, back2, e2);
    const uint64_t punctuation = _mm512_mask_cmpeq_epi8_mask(e2s, back1, continuationBits);
    const uint64_t letterlike = _mm512_mask_cmpeq_epi8_mask(e2s, back1, e284);
    const __m512i index = _mm512_mask_add_epi8(b, afterD1, b, bit6);
    __m512i fromCyrillic = _mm512_permutex2var_epi8(cyrillic0, index, cyrillic1);
    __m512i fromLatin = _mm512_permutexvar_epi8(b, latinRange);
    __m512i fromPunctuation = _mm512_permutexvar_epi8(b, punctuationRange);
    __m512i fromLetterlike = _mm512_permutexvar_epi8(b, letterlikeRange);
    Hold(fromCyrillic);
    Hold(fromLatin);
    Hold(fromPunctuation);
    Hold(fromLetterlike);
    __m512i narrowed = _mm512_mask_mov_epi8(b, letters, fromCyrillic);
    narrowed = _mm512_mask_mov_epi8(narrowed, latin, fromLatin);
    narrowed = _mm512_mask_mov_epi8(narrowed, punctuation, fromPunctuation);
    narrowed = _mm512_mask_mov_epi8(narrowed, letterlike, fromLetterlike);
    const uint64_t looked = letters | latin | punctuation | letterlike;
    // A looked-up unit without a form of its own has 0 in its range's table.
    const uint64_t formless =
        _mm512_mask_testn_epi8_mask(letters, fromCyrillic, fromCyrillic) |
        _mm512_mask_testn_epi8_mask(latin, fromLatin, fromLatin) |
        _mm512_mask_testn_epi8_mask(punctuation, fromPunctuation, fromPunctuation) |
        _mm512_mask_testn_epi8_mask(letterlike, fromLetterlike, fromLetterlike);
    // Each byte becomes a 16-bit lane, for an LF without its CR the two bytes CR LF, and
    // each half of the window is gathered by one compress of the bytes of its lanes: the
    // low byte of each lane taken, the high byte of each such LF's.
    const uint64_t bare = lf & ~(cr << 1) & taken;
    if (bare == 0) {
      _mm512_mask_storeu_epi8(
          dest + n, _bzhi_u64(~uint64_t{0}, static_cast<uint32_t>(__builtin_popcountll(taken))),
          _mm512_maskz_compress_epi8(taken, narrowed));
    } else {
      const __m512i lineEnd =
          _mm512_set1_epi16(static_cast<short>(StepLineEnd[0] | StepLineEnd[1] << 8));
      constexpr uint64_t LowBytes = 0x5555555555555555;
      const __m512i low =
          _mm512_mask_mov_epi16(_mm512_cvtepu8_epi16(_mm512_castsi512_si256(narrowed)),
                                static_cast<uint32_t>(bare), lineEnd);
      const __m512i high =
          _mm512_mask_mov_epi16(_mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(narrowed, 1)),
                                static_cast<uint32_t>(bare >> 32), lineEnd);
      const uint64_t keepLow = _pdep_u64(taken, LowBytes) | _pdep_u64(bare, ~LowBytes);
      const uint64_t keepHigh = _pdep_u64(taken >> 32, LowBytes) | _pdep_u64(bare >> 32, ~LowBytes);
      const uint32_t lowCount = static_cast<uint32_t>(__builtin_popcountll(keepLow));
      _mm512_mask_storeu_epi8(dest + n, _bzhi_u64(~uint64_t{0}, lowCount),
                              _mm512_maskz_compress_epi8(keepLow, low));
      _mm512_mask_storeu_epi8(
          dest + n + lowCount,
          _bzhi_u64(~uint64_t{0}, static_cast<uint32_t>(__builtin_popcountll(keepHigh))),
          _mm512_maskz_compress_epi8(keepHigh, high));
    }
    // The other sequences are looked up one by one: their unit from the bytes, its byte from
    // the table. One without a form of its own ends the step where it begins.
    uint32_t formlessAt = formless != 0 ? static_cast<uint32_t>(__builtin_ctzll(formless)) : 64;
    const uint64_t others = taken & ~ascii & ~looked & _bzhi_u64(~uint64_t{0}, formlessAt);
    for (uint64_t left = others; left != 0; left &= left - 1) {
      const uint32_t k = static_cast<uint32_t>(__builtin_ctzll(left));
      const uint32_t unit = UnitEndingAt(bytes + w + k, (third >> k & 1) != 0);
      if (!HasOwnForm(exact, unit)) {
        formlessAt = k;
        break;
      }
      const uint64_t below = _bzhi_u64(~uint64_t{0}, k);
      dest[n + __builtin_popcountll(taken & below) + __builtin_popcountll(bare & below)] =
          static_cast<char>(table[unit]);
    }
    const uint64_t kept = taken & _bzhi_u64(~uint64_t{0}, formlessAt);
    const uint64_t endsKept = lf & kept;
    if (lines != nullptr) {
      // The last window that ended a line is noted without a branch; where in it, at the end.
      lineCount += static_cast<uint64_t>(__builtin_popcountll(endsKept));
      last = endsKept != 0 ? TEnded{w, n, endsKept, kept, bare} : last;
      if (endsKept != 0) replacing.LineEnded();
    }
    n += static_cast<size_t>(__builtin_popcountll(kept) + __builtin_popcountll(bare & kept));
    if (formlessAt < 64) {
      // The step ends where the sequence without a form of its own begins.
      p = w + formlessAt - ((third >> formlessAt & 1) != 0 ? 2 : 1);
      break;
    }
    if (stop < to && !crNext) {
      // The step ends where the first sequence that does not fit begins: at the byte, or at
      // the lead whose continuation it should be.
      const size_t at = w + stop;
      p = (expected >> stop & 1) == 0 ? at : (after2 | after3) >> stop & 1 ? at - 1 : at - 2;
      break;
    }
    if (__builtin_expect(crNext, 0)) {
      p = w + stop;
      continue;
    }
    // Not chosen by a select: the next window's loads would wait for this one's checks.
    p = w + to;
  }
  if (lines != nullptr && lineCount != 0) {
    const uint32_t k = 63 - static_cast<uint32_t>(__builtin_clzll(last.ends));
    const uint64_t upTo = _bzhi_u64(~uint64_t{0}, k + 1);
    lines->count += lineCount;
    lines->bytesAfter = last.w + k + 1;
    lines->destAfter = last.n + static_cast<size_t>(__builtin_popcountll(last.kept & upTo) +
                                                    __builtin_popcountll(last.bare & upTo));
  }
  if (lines != nullptr) {
    lines->replaced = replacing.ended;
    lines->replacedLinesBefore = replacing.firstLinesBefore;
    lines->replacedPending = replacing.pending;
  }
  pAt = p;
  nAt = n;
}

}  // namespace

const TSteps Avx512Steps = {slAvx512, "avx512", OrdinaryRunLength, RecodeRun};
