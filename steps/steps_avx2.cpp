// vandrel: the AVX2 steps, for x86-64 processors from about 2013 on that lack AVX-512.
//
// This source alone is compiled for AVX2: it must define no inline function or template
// that another source could also instantiate (nothing from the standard library beyond
// plain types), or the linker could keep this source's copy for everyone.
#include <immintrin.h>

#include "steps/steps.h"
#include "steps/utf8_rule.h"

namespace {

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

// For each set of the eight bytes of a group that are kept (bit k: byte k) and each place
// of the group's one LF that gets a CR before it (8: none), the byte shuffle that moves the
// kept bytes, in order, to the front, with byte CrAt (a CR) before that LF.
constexpr unsigned char CrAt = 8;

struct TGatherTable {
  alignas(16) unsigned char control[9][256][16];
};

constexpr TGatherTable MakeGatherTable() {
  TGatherTable table{};
  for (int lf = 0; lf <= 8; ++lf) {
    for (int kept = 0; kept < 256; ++kept) {
      unsigned char* control = table.control[lf][kept];
      int k = 0;
      for (int byte = 0; byte < 8; ++byte) {
        if ((kept >> byte & 1) == 0) continue;
        if (byte == lf) control[k++] = CrAt;
        control[k++] = static_cast<unsigned char>(byte);
      }
      for (; k < 16; ++k) control[k] = 0x80;
    }
  }
  return table;
}

constexpr TGatherTable GatherTable = MakeGatherTable();

// A register's bytes, from memory.
struct TBytes {
  alignas(32) unsigned char bytes[32];
};

constexpr TBytes Splat(unsigned char byte) {
  TBytes splat{};
  for (unsigned char& each : splat.bytes) each = byte;
  return splat;
}

// Sixteen bytes in each half, a table for vpshufb.
constexpr TBytes Twice(const unsigned char (&half)[16]) {
  TBytes twice{};
  for (int k = 0; k < 32; ++k) twice.bytes[k] = half[k % 16];
  return twice;
}

// What is wrong with a byte after the one before it, found as the bits that three tables
// share: one by the high four bits of the byte before, one by its low four bits, one by
// the high four bits of the byte itself.
enum TFault : unsigned char {
  fTooShort = 1 << 0,          // a lead before something other than a continuation
  fTooLong = 1 << 1,           // a continuation after ASCII
  fLowTwoByteLead = 1 << 2,    // C0 or C1 before a continuation: units below 80
  fLowThreeByteLead = 1 << 3,  // E0, which the one-sequence step reads
  fFourByteLead = 1 << 4,      // F0-FF, which the one-sequence step reads
  fTwoContinuations = 1 << 7,  // right only two bytes after a three-byte lead
};

constexpr unsigned char FaultsBefore(unsigned char high) {
  if (high < 0x8) return fTooLong;
  if (high < 0xC) return fTwoContinuations;
  unsigned char faults = fTooShort;
  if (high == LeastWholeTwoByteLead >> 4) faults |= fLowTwoByteLead;
  if (high == ThreeByteLeadOfLowUnits >> 4) faults |= fLowThreeByteLead;
  if (high == 0xF) faults |= fFourByteLead;
  return faults;
}

constexpr unsigned char FaultsBeforeLow(unsigned char low) {
  unsigned char faults = fTooShort | fTooLong | fTwoContinuations | fFourByteLead;
  if ((0xC0 | low) < LeastWholeTwoByteLead) faults |= fLowTwoByteLead;
  if ((0xE0 | low) == ThreeByteLeadOfLowUnits) faults |= fLowThreeByteLead;
  return faults;
}

constexpr unsigned char FaultsAt(unsigned char high) {
  return high >= 0x8 && high < 0xC
             ? fTooLong | fLowTwoByteLead | fLowThreeByteLead | fFourByteLead | fTwoContinuations
             : fTooShort;
}

constexpr TBytes FaultTable(unsigned char (*faults)(unsigned char)) {
  unsigned char half[16] = {};
  for (unsigned char k = 0; k < 16; ++k) half[k] = faults(k);
  return Twice(half);
}

constexpr unsigned char Faults(unsigned char before, unsigned char byte) {
  return FaultsBefore(before >> 4) & FaultsBeforeLow(before & 0xF) & FaultsAt(byte >> 4);
}

// The tables find a fault exactly where the plain rule does not take a pair of bytes: a
// two-byte lead from LeastWholeTwoByteLead or a three-byte lead after E0 before a
// continuation, a continuation after another (to be right by the lead two before), ASCII
// around ASCII.
constexpr bool FaultTablesHold() {
  for (unsigned before = 0; before < 256; ++before) {
    // The byte counts by its high four bits alone, for the rule as for the tables.
    for (unsigned byte = 0; byte < 256; byte += 16) {
      const bool continuation = byte >= 0x80 && byte < 0xC0;
      const bool plainLead = (before >= LeastWholeTwoByteLead && before < 0xE0) ||
                             (before > ThreeByteLeadOfLowUnits && before < 0xF0);
      const unsigned char faults =
          Faults(static_cast<unsigned char>(before), static_cast<unsigned char>(byte));
      const bool twice = before >= 0x80 && before < 0xC0 && continuation;
      if (((faults & fTwoContinuations) != 0) != twice) return false;
      const bool wrong = before < 0x80   ? continuation
                         : before < 0xC0 ? false
                                         : !(plainLead && continuation);
      if (((faults & ~fTwoContinuations) != 0) != wrong) return false;
    }
  }
  return true;
}
static_assert(FaultTablesHold(), "the fault tables must be the plain rule");

// The pieces of the narrowing table that a window looks up at once, 16 units each, by the
// low four bits of the sequence's last byte: the signs and letters outside U+0410-U+044F
// that text in Cyrillic uses most. Ё and ё (D0 8x, D1 9x), « » and the no-break space
// (C2 Ax, Bx), dashes, quotes, … and ‰ (E2 80 9x-Bx), № (E2 84 9x).
constexpr int PieceCount = 8;
constexpr char16_t PieceUnits[PieceCount] = {0x0400, 0x0450, 0x00A0, 0x00B0,
                                             0x2010, 0x2020, 0x2030, 0x2110};

// For the high four bits of a sequence's last byte (8-B), the byte before it that makes it
// one of the pieces': a two-byte lead, or the middle byte of E2 80 or E2 84. FF, which no
// byte taken follows, elsewhere.
constexpr unsigned char PairLeadsHalf[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                             0xD0, 0xD1, 0xC2, 0xC2, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr unsigned char PunctuationMiddlesHalf[16] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x80, 0x80, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr unsigned char LetterlikeMiddlesHalf[16] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Each piece's bytes, 0 where a unit has no form of its own, held as the difference (XOR)
// from the piece before: a lookup of piece i sums the lookups of pieces 0 to i, and vpshufb
// gives 0 for the pieces past i, whose index it finds negative.
struct TPieces {
  __m256i chain[PieceCount];
  const unsigned char* table;
  const uint64_t* exact;
  uint32_t changes;
};

// Made for the table of the last call, and kept while calls give the same one, unchanged. The
// program converts on one thread; a plain static, as the Windows toolchain's thread-local storage
// need not keep a register's alignment.
const TPieces& PiecesFor(const unsigned char* table, const uint64_t* exact) {
  static TPieces pieces{};
  if (pieces.table != table || pieces.exact != exact || pieces.changes != StepTableChanges) {
    __m256i before = _mm256_setzero_si256();
    for (int i = 0; i < PieceCount; ++i) {
      alignas(32) unsigned char piece[32];
      for (uint32_t k = 0; k < 16; ++k) {
        const uint32_t unit = PieceUnits[i] + k;
        piece[k] = piece[k + 16] = (exact[unit >> 6] >> (unit & 63) & 1) != 0 ? table[unit] : 0;
      }
      const __m256i bytes = _mm256_load_si256(reinterpret_cast<const __m256i*>(piece));
      pieces.chain[i] = _mm256_xor_si256(bytes, before);
      before = bytes;
    }
    pieces.table = table;
    pieces.exact = exact;
    pieces.changes = StepTableChanges;
  }
  return pieces;
}

// The constants of a window, read from memory where they are used: the compiler would
// otherwise make each again in every window, which costs more than a load.
struct TWindowConstants {
  // Ranges by signed comparison, bytes 80-FF being the negative ones: continuations are
  // below C0; two-byte leads lie from the least whose units all reach LeastMultiByteUnit
  // to DF, three-byte leads E1-EF, after the one lead that can give such low units.
  TBytes beforeTwoByteLeads = Splat(LeastWholeTwoByteLead - 1);
  TBytes lowThreeByteLead = Splat(ThreeByteLeadOfLowUnits);
  TBytes afterLeads = Splat(0xF0);
  TBytes firstLead = Splat(0xC0);
  // U+0410-U+043F is D0 90-BF, U+0440-U+044F is D1 80-8F: C0-FF in Windows-1251, which is
  // the continuation byte plus 30 or plus 70.
  TBytes d0 = Splat(0xD0);
  TBytes d1 = Splat(0xD1);
  TBytes d0First = Splat(0x90);
  TBytes d0Shift = Splat(0x30);
  TBytes d1Shift = Splat(0x70);
  TBytes lfs = Splat(LF);
  TBytes crs = Splat(CR);
  TBytes dataEnds = Splat(EndOfData);
  TBytes lowNibbles = Splat(0x0F);
  TBytes leadsFrom = Splat(0xC0);
  // The faults, and the two bytes after a byte from E0 on (E0 - 60 is 80).
  TBytes faultsBefore = FaultTable(FaultsBefore);
  TBytes faultsBeforeLow = FaultTable(FaultsBeforeLow);
  TBytes faultsAt = FaultTable(FaultsAt);
  TBytes belowThreeByteLeads = Splat(0x60);
  TBytes twoContinuations = Splat(fTwoContinuations);
  // The pieces: which byte before the last makes a sequence theirs, and where in them it is.
  TBytes pairLeads = Twice(PairLeadsHalf);
  TBytes punctuationMiddles = Twice(PunctuationMiddlesHalf);
  TBytes letterlikeMiddles = Twice(LetterlikeMiddlesHalf);
  TBytes lowSix = Splat(0x3F);
  TBytes e2 = Splat(0xE2);
  TBytes punctuationPieces = Splat(0x30);  // pieces 4-6, from 9x on
  TBytes letterlikePieces = Splat(0x60);   // piece 7, from 9x on
  TBytes nextPiece = Splat(0x10);
};

constexpr TWindowConstants WindowConstants{};

// The window's parts are always made part of the loop: a call there would keep nothing in
// the vector registers.
[[gnu::always_inline]] inline __m256i Load(const TBytes& constant) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(constant.bytes));
}

[[gnu::always_inline]] inline __m256i LoadAt(const unsigned char* bytes) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

[[gnu::always_inline]] inline uint32_t Mask(__m256i x) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(x));
}

// For each byte of a window at w, the byte `back` places before it: looked back at, so that
// the windows follow each other at a fixed stride and each byte is judged by the bytes
// before it. Bytes before first count as 0; b is the window itself.
[[gnu::always_inline]] inline __m256i LookBack(const unsigned char* bytes, size_t first,
                                               size_t length, size_t w, __m256i b, int back) {
  if (w >= first + back && w - back + 32 <= length) return LoadAt(bytes + w - back);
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

// The bytes of a window's sequences, each at its last byte: ASCII as it is, U+0410-U+044F
// by arithmetic (the lanes in letters); the rest to be looked up.
[[gnu::always_inline]] inline __m256i LetterBytes(const TWindowConstants* c, __m256i b,
                                                  __m256i back1, __m256i& letters) {
  // Continuations below 90 are 80-8F, those from 90 on 90-BF.
  const __m256i below90 = _mm256_cmpgt_epi8(Load(c->d0First), b);
  const __m256i d0Letters = _mm256_andnot_si256(below90, _mm256_cmpeq_epi8(back1, Load(c->d0)));
  const __m256i d1Letters = _mm256_and_si256(below90, _mm256_cmpeq_epi8(back1, Load(c->d1)));
  letters = _mm256_or_si256(d0Letters, d1Letters);
  return _mm256_add_epi8(b, _mm256_or_si256(_mm256_and_si256(d0Letters, Load(c->d0Shift)),
                                            _mm256_and_si256(d1Letters, Load(c->d1Shift))));
}

// Looks the sequences of the pieces up in the window at once, by the lead and the byte
// before the last: their bytes in narrowed, where they are in pieced, and those without a
// form of their own in formless. high is each byte's high four bits.
[[gnu::always_inline]] inline __m256i LookUpPieces(const TWindowConstants* c, const TPieces& pieces,
                                                   __m256i b, __m256i back1, __m256i back2,
                                                   __m256i high, __m256i narrowed, uint32_t& pieced,
                                                   uint32_t& formless) {
  const __m256i pair = _mm256_cmpeq_epi8(back1, _mm256_shuffle_epi8(Load(c->pairLeads), high));
  const __m256i punctuation =
      _mm256_cmpeq_epi8(back1, _mm256_shuffle_epi8(Load(c->punctuationMiddles), high));
  const __m256i letterlike =
      _mm256_cmpeq_epi8(back1, _mm256_shuffle_epi8(Load(c->letterlikeMiddles), high));
  const __m256i inPieces =
      _mm256_or_si256(pair, _mm256_and_si256(_mm256_or_si256(punctuation, letterlike),
                                             _mm256_cmpeq_epi8(back2, Load(c->e2))));
  // The place in the pieces, 16 times the piece and the low four bits; the lookups of the
  // pieces after it find a negative index.
  __m256i index =
      _mm256_add_epi8(_mm256_and_si256(b, Load(c->lowSix)),
                      _mm256_or_si256(_mm256_and_si256(punctuation, Load(c->punctuationPieces)),
                                      _mm256_and_si256(letterlike, Load(c->letterlikePieces))));
  __m256i looked = _mm256_shuffle_epi8(pieces.chain[0], index);
  for (int i = 1; i < PieceCount; ++i) {
    index = _mm256_sub_epi8(index, Load(c->nextPiece));
    looked = _mm256_xor_si256(looked, _mm256_shuffle_epi8(pieces.chain[i], index));
  }
  pieced = Mask(inPieces);
  // A unit of the pieces without a form of its own has 0 there.
  formless = Mask(_mm256_and_si256(_mm256_cmpeq_epi8(looked, _mm256_setzero_si256()), inPieces));
  return _mm256_blendv_epi8(narrowed, looked, inPieces);
}

// Writes the bytes of a window's sequences (ends, of narrowed) from out on, eight at a
// time, and the CR before the one LF of bareLf; gives the count written.
[[gnu::always_inline]] inline uint32_t Gather(const TWindowConstants* c, __m256i narrowed,
                                              uint32_t ends, uint32_t bareLf, char* out) {
  // The LF's place in its group, 8 in the other groups, beside each group's ends.
  const uint32_t lfAt = _tzcnt_u32(bareLf);
  const uint32_t lfPlaces = static_cast<uint32_t>(
      0x08080808u - (static_cast<uint64_t>(8 - (lfAt & 7)) << (8 * (lfAt >> 3))));
  const uint64_t controls = static_cast<uint64_t>(_mm_cvtsi128_si64(
      _mm_slli_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(ends)),
                                       _mm_cvtsi32_si128(static_cast<int>(lfPlaces))),
                     4)));
  const auto control = [&](int group) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(&GatherTable.control[0][0][0] +
                                                           (controls >> (16 * group) & 0xFFFF)));
  };
  // Each group at the place that the ends (and the CR) before it leave; the places are
  // counted apart, so that the groups do not wait for each other.
  const uint64_t written = static_cast<uint64_t>(bareLf) << 32 | ends;
  const uint32_t place1 =
      static_cast<uint32_t>(__builtin_popcountll(written & 0x000000FF000000FFu));
  const uint32_t place2 =
      static_cast<uint32_t>(__builtin_popcountll(written & 0x0000FFFF0000FFFFu));
  const uint32_t place3 =
      static_cast<uint32_t>(__builtin_popcountll(written & 0x00FFFFFF00FFFFFFu));
  const __m128i crs = _mm_load_si128(reinterpret_cast<const __m128i*>(c->crs.bytes));
  const __m128i low = _mm256_castsi256_si128(narrowed);
  const __m128i high = _mm256_extracti128_si256(narrowed, 1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_shuffle_epi8(_mm_unpacklo_epi64(low, crs), control(0)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + place1),
                   _mm_shuffle_epi8(_mm_unpackhi_epi64(low, crs), control(1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + place2),
                   _mm_shuffle_epi8(_mm_unpacklo_epi64(high, crs), control(2)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + place3),
                   _mm_shuffle_epi8(_mm_unpackhi_epi64(high, crs), control(3)));
  return static_cast<uint32_t>(__builtin_popcountll(written));
}

// The lines taken, kept here while the step runs: their count, and where the last ends.
struct TLinesTaken {
  uint64_t count = 0;
  size_t bytesAfter = 0;
  size_t destAfter = 0;
};

// The place after the last LF of bytes[from, to), which holds one.
size_t AfterLastLf(const char* bytes, size_t from, size_t to) {
  const __m256i lfs = _mm256_set1_epi8(LF);
  size_t end = to;
  while (end - from >= 32) {
    const uint32_t hit = Mask(
        _mm256_cmpeq_epi8(LoadAt(reinterpret_cast<const unsigned char*>(bytes) + end - 32), lfs));
    if (hit != 0) return end - 32 + 32 - static_cast<size_t>(__builtin_clz(hit));
    end -= 32;
  }
  while (bytes[end - 1] != LF) --end;
  return end;
}

// Takes the plain windows from bytes[pAt] on while there are: a loop of its own, so that
// what the other windows need does not crowd its registers. Made once where lines are taken
// and once where not, so that no window asks which.
template <bool takeLines>
[[gnu::noinline]] void TakePlainWindows(const unsigned char* bytes, size_t length, size_t first,
                                        size_t& pAt, char* dest, size_t& nAt, const TPieces& pieces,
                                        TLinesTaken& taken) {
  const TWindowConstants* c = &WindowConstants;
  asm("" : "+r"(c));  // read, not made again
  size_t p = pAt;
  size_t n = nAt;
  uint64_t lineCount = 0;
  const size_t entry = p;
  const size_t entryN = n;
  while (p >= first + 2 && length - p > 32) {
    // A plain window: every byte judged by the table of faults, the two after a
    // three-byte lead allowed their second continuation; a sequence ends where the next
    // byte does not continue it, the window's last where the byte after it does not.
    const __m256i b = LoadAt(bytes + p);
    const __m256i back1 = LoadAt(bytes + p - 1);
    const __m256i back2 = LoadAt(bytes + p - 2);
    const __m256i next1 = LoadAt(bytes + p + 1);
    const uint32_t lf = Mask(_mm256_cmpeq_epi8(b, Load(c->lfs)));
    const uint32_t cr = Mask(_mm256_cmpeq_epi8(b, Load(c->crs)));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(b, 4), Load(c->lowNibbles));
    // A 26 is no fault of UTF-8, but no plain byte either.
    const __m256i faults = _mm256_or_si256(
        _mm256_xor_si256(
            _mm256_and_si256(
                _mm256_and_si256(_mm256_shuffle_epi8(Load(c->faultsBefore),
                                                     _mm256_and_si256(_mm256_srli_epi16(back1, 4),
                                                                      Load(c->lowNibbles))),
                                 _mm256_shuffle_epi8(Load(c->faultsBeforeLow),
                                                     _mm256_and_si256(back1, Load(c->lowNibbles)))),
                _mm256_shuffle_epi8(Load(c->faultsAt), high)),
            _mm256_and_si256(_mm256_subs_epu8(back2, Load(c->belowThreeByteLeads)),
                             Load(c->twoContinuations))),
        _mm256_cmpeq_epi8(b, Load(c->dataEnds)));
    const __m256i continuation = _mm256_cmpgt_epi8(Load(c->firstLead), b);
    const __m256i continued = _mm256_cmpgt_epi8(Load(c->firstLead), next1);
    __m256i letterLanes;
    __m256i narrowed = LetterBytes(c, b, back1, letterLanes);
    // A sequence ends at ASCII and where the next byte does not continue it; a lead is no
    // end even where nothing continues it: the next window finds it.
    const __m256i lead =
        _mm256_cmpeq_epi8(_mm256_min_epu8(b, Load(c->leadsFrom)), Load(c->leadsFrom));
    const uint32_t ends = ~Mask(_mm256_or_si256(lead, _mm256_and_si256(continuation, continued)));
    const uint32_t others =
        Mask(_mm256_andnot_si256(_mm256_or_si256(continued, letterLanes), continuation));
    // The first LF without its CR gets one here; a second, or a CR without its LF after
    // it (or in the last byte, the LF unseen) is not plain.
    const uint32_t bare = lf & ~(cr << 1);
    const uint32_t unruled = takeLines ? (bare & (bare - 1)) | (cr & ~(lf >> 1)) : lf | cr;
    if (!_mm256_testz_si256(faults, faults) || unruled != 0) break;
    uint32_t pieced = 0;
    uint32_t formless = 0;
    narrowed = LookUpPieces(c, pieces, b, back1, back2, high, narrowed, pieced, formless);
    if ((others & ~pieced) != 0 || formless != 0) break;
    const uint32_t count = Gather(c, narrowed, ends, bare, dest + n);
    // Where the last line ends is found once, after the loop: an LF is written as itself,
    // and no other byte is written as one.
    lineCount += static_cast<uint64_t>(__builtin_popcount(lf));
    n += count;
    p += 32;
  }
  // The last byte taken was judged by the bytes before it alone; the window after judges it
  // with the next. The sequences that end there are taken again by the windows that take
  // anything: a lead that the plain rule does not take, or a whole sequence that a
  // continuation follows.
  if (p > entry) {
    const auto continuation = [](unsigned char byte) { return (byte & 0xC0) == 0x80; };
    const unsigned char last = bytes[p - 1];
    if (last >= 0xC0 &&
        (last < LeastWholeTwoByteLead || last == ThreeByteLeadOfLowUnits || last >= 0xF0)) {
      p -= 1;
    } else if (continuation(last) && p < length && continuation(bytes[p]) &&
               !(bytes[p - 2] > ThreeByteLeadOfLowUnits && bytes[p - 2] < 0xF0)) {
      p -= continuation(bytes[p - 2]) ? 3 : 2;
    }
  }
  pAt = p;
  nAt = n;
  if (lineCount != 0) {
    taken.count += lineCount;
    taken.bytesAfter = AfterLastLf(reinterpret_cast<const char*>(bytes), entry, p);
    taken.destAfter = AfterLastLf(dest, entryN, n);
  }
}

// 32-byte windows of the sequences that every reading of UTF-8 decodes alike; each gives
// one byte at its last byte, and those bytes are gathered eight at a time. A byte is judged
// by the two before it (a continuation must follow a lead that expects it), so the windows
// need not wait for each other: a sequence may begin in one and end in the next.
//
// Most windows are plain: whole, well-formed, of sequences that the pieces or arithmetic
// narrow, with LFs and CR LFs; those are taken at once. Any other window is taken
// sequence by sequence up to the first that is not plain, where the step ends. A line's
// last window ends with it, overlapping bytes already taken; a line shorter than a window
// is read from a padded copy.
void RecodeRun(const unsigned char* bytes, size_t length, size_t& pAt, char* dest, size_t& nAt,
               const unsigned char* table, const uint64_t* exact, TLineEnds* lines) {
  const size_t first = pAt;
  size_t p = pAt;
  size_t n = nAt;
  const TWindowConstants* c = &WindowConstants;
  asm("" : "+r"(c));  // read, not made again
  const auto twoByteLeads = [&](__m256i x) {
    return _mm256_and_si256(_mm256_cmpgt_epi8(x, Load(c->beforeTwoByteLeads)),
                            _mm256_cmpgt_epi8(Load(c->lowThreeByteLead), x));
  };
  const auto threeByteLeads = [&](__m256i x) {
    return _mm256_and_si256(_mm256_cmpgt_epi8(x, Load(c->lowThreeByteLead)),
                            _mm256_cmpgt_epi8(Load(c->afterLeads), x));
  };
  const TPieces& pieces = PiecesFor(table, exact);
  TLinesTaken taken;
  alignas(32) unsigned char padded[32];
  while (p < length) {
    if (lines != nullptr)
      TakePlainWindows<true>(bytes, length, first, p, dest, n, pieces, taken);
    else
      TakePlainWindows<false>(bytes, length, first, p, dest, n, pieces, taken);
    if (p == length) break;
    // The window: 32 bytes at w, of which those from `from` to `to` are new.
    size_t w = p;
    uint32_t from = 0;
    __m256i b;
    if (length - p >= 32) {
      b = LoadAt(bytes + w);
    } else if (length - first >= 32) {
      w = length - 32;
      from = static_cast<uint32_t>(p - w);
      b = LoadAt(bytes + w);
    } else {
      _mm256_store_si256(reinterpret_cast<__m256i*>(padded), _mm256_setzero_si256());
      __builtin_memcpy(padded, bytes + p, length - p);
      b = _mm256_load_si256(reinterpret_cast<const __m256i*>(padded));
    }
    const uint32_t to = length - w < 32 ? static_cast<uint32_t>(length - w) : 32;
    const uint32_t fresh =
        (to == 32 ? ~uint32_t{0} : (uint32_t{1} << to) - 1) & ~((uint32_t{1} << from) - 1);
    const uint32_t ascii = ~Mask(b) & fresh;
    const auto at = [&](const TBytes& rule) {
      return Mask(_mm256_cmpeq_epi8(b, Load(rule))) & fresh;
    };
    const uint32_t lf = at(c->lfs);
    const uint32_t cr = at(c->crs);
    const uint32_t eod = at(c->dataEnds);
    const __m256i back1 = LookBack(bytes, first, length, w, b, 1);
    const __m256i back2 = LookBack(bytes, first, length, w, b, 2);
    const uint32_t continuation = Mask(_mm256_cmpgt_epi8(Load(c->firstLead), b));
    const uint32_t lead = Mask(_mm256_or_si256(twoByteLeads(b), threeByteLeads(b)));
    const uint32_t after2 = Mask(twoByteLeads(back1));
    const uint32_t after3 = Mask(threeByteLeads(back1));
    const uint32_t third = Mask(threeByteLeads(back2));
    // A byte after a lead, or two after a three-byte lead, must continue it; no other may.
    const uint32_t expected = after2 | after3 | third;
    const uint32_t fits = (expected & continuation) | (~expected & (ascii | lead));
    // A line end that needs nothing more (LF, a CR with the LF after it) is taken when the
    // step takes lines; the window's first LF without its CR gets one in the window, and a
    // second ends the window before it. Any other rule's byte ends the step.
    const uint32_t pairedCr = cr & (lf >> 1);
    const uint32_t bare = lines != nullptr ? lf & ~(cr << 1) : 0;
    const uint32_t laterBare = bare & (bare - 1);
    const uint32_t ruled = lines != nullptr ? (cr & ~pairedCr) | eod | laterBare : lf | cr | eod;
    uint32_t unfit = (~fits | ruled) & fresh;
    // At the end a lead, or a three-byte lead and one continuation, is cut short.
    if (w + to == length)
      unfit |= (lead | (after3 & continuation)) & fresh & (uint32_t{1} << (to - 1));
    const uint32_t stop = unfit != 0 ? static_cast<uint32_t>(__builtin_ctz(unfit)) : to;
    // A CR in the window's last byte, or a second LF without its CR, ends the window; the
    // step goes on from there.
    const bool goesOn =
        stop < to && (expected >> stop & 1) == 0 &&
        (((cr >> stop & 1) != 0 && stop == to - 1 && lines != nullptr && w + to < length) ||
         (laterBare >> stop & 1) != 0);
    // A sequence ends at each ASCII byte and at the last continuation of each lead.
    const uint32_t ends = ((ascii & ~expected) | (continuation & (after2 | third))) & fresh &
                          (stop == 32 ? ~uint32_t{0} : (uint32_t{1} << stop) - 1);
    __m256i letterLanes;
    const __m256i narrowed = LetterBytes(c, b, back1, letterLanes);
    const uint32_t letters = Mask(letterLanes);
    const uint32_t bareTaken = bare & ends;
    Gather(c, narrowed, ends, bareTaken, dest + n);
    // The other sequences are looked up one by one: their unit from the bytes, its byte from
    // the table. One without a form of its own ends the step where it begins.
    uint32_t formlessAt = 32;
    const uint64_t written = static_cast<uint64_t>(bareTaken) << 32 | ends;
    for (uint32_t left = ends & ~ascii & ~letters; left != 0; left &= left - 1) {
      const uint32_t k = static_cast<uint32_t>(__builtin_ctz(left));
      const unsigned char* at = bytes + w + k;
      const uint32_t unit = (third >> k & 1) != 0 ? ((at[-2] & 0x0Fu) << 12) |
                                                        ((at[-1] & 0x3Fu) << 6) | (at[0] & 0x3Fu)
                                                  : ((at[-1] & 0x1Fu) << 6) | (at[0] & 0x3Fu);
      if ((exact[unit >> 6] >> (unit & 63) & 1) == 0) {
        formlessAt = k;
        break;
      }
      const uint64_t before = written & (_bzhi_u64(~uint64_t{0}, k) * 0x100000001u);
      dest[n + static_cast<uint32_t>(__builtin_popcountll(before))] =
          static_cast<char>(table[unit]);
    }
    const uint32_t kept = ends & _bzhi_u32(~uint32_t{0}, formlessAt);
    const uint32_t endsKept = lf & kept;
    if (lines != nullptr && endsKept != 0) {
      taken.count += static_cast<uint64_t>(__builtin_popcount(endsKept));
      const uint32_t k = 31 - static_cast<uint32_t>(__builtin_clz(endsKept));
      taken.bytesAfter = w + k + 1;
      const uint64_t upTo = _bzhi_u64(~uint64_t{0}, k + 1) * 0x100000001u;
      taken.destAfter = n + static_cast<size_t>(__builtin_popcountll(
                                (static_cast<uint64_t>(bareTaken) << 32 | kept) & upTo));
    }
    n += static_cast<size_t>(__builtin_popcount(kept) + __builtin_popcount(bareTaken & kept));
    if (formlessAt < 32) {
      // The step ends where the sequence without a form of its own begins.
      p = w + formlessAt - ((third >> formlessAt & 1) != 0 ? 2 : 1);
      break;
    }
    if (stop < to && !goesOn) {
      // The step ends where the first sequence that does not fit begins: at the byte, or at
      // the lead whose continuation it should be.
      const size_t at = w + stop;
      p = (expected >> stop & 1) == 0 ? at : ((after2 | after3) >> stop & 1) != 0 ? at - 1 : at - 2;
      break;
    }
    p = w + (goesOn ? stop : to);
  }
  if (lines != nullptr && taken.count != 0) {
    lines->count += taken.count;
    lines->bytesAfter = taken.bytesAfter;
    lines->destAfter = taken.destAfter;
  }
  pAt = p;
  nAt = n;
}

}  // namespace

const TSteps Avx2Steps = {slAvx2, "avx2", OrdinaryRunLength, RecodeRun};
