// vandrel: the portable steps: plain C++ and, on x86-64, the SSE2 that every such processor
// has. With VANDREL_SCALAR_STEPS the plain C++ alone, as ScalarPortableSteps: what a
// processor without SSE2 runs, built beside the others for the tests.
#include <cstring>

#include "steps/steps.h"
#include "steps/utf8_rule.h"

#if defined(__SSE2__) && !defined(VANDREL_SCALAR_STEPS)
#include <emmintrin.h>
#endif

namespace {

// Whether a unit has a form of its own in the narrowing table, by the map's bits.
bool HasOwnForm(const uint64_t* exact, uint32_t unit) {
  return (exact[unit >> 6] >> (unit & 63) & 1) != 0;
}

// Takes the line end at bytes[p], a rule's byte, where it needs nothing more (LF, or CR
// with its LF after it) and the step takes lines: written as CR LF and counted. False for
// any other rule, which is the caller's.
bool TakeLineEnd(const unsigned char* bytes, size_t length, size_t& p, char* dest, size_t& n,
                 TLineEnds* lines) {
  const unsigned char byte = bytes[p];
  const size_t end = lines == nullptr                                      ? 0
                     : byte == LF                                          ? 1
                     : byte == CR && length - p >= 2 && bytes[p + 1] == LF ? 2
                                                                           : 0;
  if (end == 0) return false;
  dest[n++] = static_cast<char>(StepLineEnd[0]);
  dest[n++] = static_cast<char>(StepLineEnd[1]);
  p += end;
  ++lines->count;
  lines->bytesAfter = p;
  lines->destAfter = n;
  return true;
}

uint32_t OrdinaryRunLength(const char* bytes, uint32_t count) {
#if defined(__SSE2__) && !defined(VANDREL_SCALAR_STEPS)
  // Sixteen bytes at a time; a last block that would run past count overlaps the one before
  // it, whose bytes are known to be ordinary.
  if (count >= 16) {
    for (uint32_t i = 0;; i += 16) {
      if (count - i < 16) i = count - 16;
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      __m128i rule = _mm_setzero_si128();
      for (const unsigned char byte : LineRuleBytes)
        rule = _mm_or_si128(rule, _mm_cmpeq_epi8(block, _mm_set1_epi8(static_cast<char>(byte))));
      const int found = _mm_movemask_epi8(rule);
      if (found != 0) return i + static_cast<uint32_t>(__builtin_ctz(static_cast<unsigned>(found)));
      if (count - i == 16) return count;
    }
  }
#endif
  uint32_t i = 0;
  while (i < count && !IsLineRuleByte(static_cast<unsigned char>(bytes[i]))) ++i;
  return i;
}

#if defined(__SSE2__) && !defined(VANDREL_SCALAR_STEPS)
// How the bytes kept of eight move back over the removed ones between them, for each set
// of removed bytes (bit k for byte k): each kept byte moves by the count of removed bytes
// before it, in steps of one, two and four bytes by the bits of that count, and no two
// kept bytes meet on the way. Each mask has FF in the bytes it names: those that stay in
// the first step (the removed ones are dropped there) and those that move in each.
struct TSqueeze {
  uint64_t stay;
  uint64_t move1;
  uint64_t move2;
  uint64_t move4;
};

struct TSqueezes {
  TSqueeze of[256];
  unsigned char kept[256];
};

constexpr TSqueezes MakeSqueezes() {
  TSqueezes squeezes{};
  for (uint32_t removed = 0; removed < 256; ++removed) {
    TSqueeze& squeeze = squeezes.of[removed];
    uint32_t before = 0;
    for (uint32_t k = 0; k < 8; ++k) {
      if ((removed >> k & 1) != 0) {
        ++before;
        continue;
      }
      const uint32_t at1 = k - (before & 1);
      const uint32_t at2 = at1 - (before & 2);
      (before & 1 ? squeeze.move1 : squeeze.stay) |= uint64_t{0xFF} << (8 * k);
      if (before & 2) squeeze.move2 |= uint64_t{0xFF} << (8 * at1);
      if (before & 4) squeeze.move4 |= uint64_t{0xFF} << (8 * at2);
    }
    squeezes.kept[removed] = static_cast<unsigned char>(8 - before);
  }
  return squeezes;
}

constexpr TSqueezes Squeezes = MakeSqueezes();

constexpr uint32_t WindowWidth = 16;

// The bits that tell how each byte of a window reads, bit k for its byte k, and the byte
// that each sequence ending there gives: ASCII as it is, a letter of U+0410-U+044F by
// arithmetic, any other (looked up afterwards) as junk.
struct TWindow {
  uint32_t fits;            // a byte that may be there, after the bytes before it
  uint32_t removed;         // a lead or the middle byte of three: no byte of its own
  uint32_t singleOrLetter;  // 20-7F, or the last byte of U+0410-U+044F
  __m128i narrowed;
};

uint32_t CountBits(uint32_t bits) {
  return static_cast<uint32_t>(Squeezes.kept[~bits & 0xFF] + Squeezes.kept[~bits >> 8 & 0xFF]);
}

// x - first, as unsigned bytes, is below count: moved to the least signed bytes, the
// range is those below one bound.
__m128i InRange(__m128i x, unsigned char first, unsigned char count) {
  const __m128i moved = _mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - first)));
  return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(0x80 + count)));
}

// The WindowWidth bytes at `at`, each judged by the two before it.
TWindow ReadWindow(const unsigned char* at) {
  const auto load = [](const unsigned char* from) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  };
  const __m128i b = load(at);
  const __m128i before = load(at - 1);
  const __m128i before2 = load(at - 2);
  const auto bytes = [](unsigned char byte) { return _mm_set1_epi8(static_cast<char>(byte)); };
  const auto bits = [](__m128i x) { return static_cast<uint32_t>(_mm_movemask_epi8(x)); };
  // As signed bytes 80-BF are below C0 and 80-FF below 0.
  const __m128i cont = _mm_cmplt_epi8(b, bytes(0xC0));
  const __m128i single = _mm_cmpgt_epi8(b, bytes(0x1F));
  const __m128i leads =
      _mm_or_si128(InRange(b, LeastWholeTwoByteLead, 0xE0 - LeastWholeTwoByteLead),
                   InRange(b, ThreeByteLeadOfLowUnits + 1, 0xF0 - (ThreeByteLeadOfLowUnits + 1)));
  // A byte after a lead, or two after a three-byte lead, must continue it; no other may.
  // Where the lead is one that does not fit, the step ends before it anyway.
  const __m128i afterLead3 = InRange(before, 0xE0, 0x20);
  const __m128i expected = _mm_or_si128(InRange(before, 0xC0, 0x40), InRange(before2, 0xE0, 0x20));
  const __m128i fits = _mm_or_si128(_mm_and_si128(expected, cont),
                                    _mm_andnot_si128(expected, _mm_or_si128(single, leads)));
  // U+0410-U+043F is D0 90-BF, U+0440-U+044F is D1 80-8F: C0-FF in Windows-1251, which is
  // the continuation byte plus 30 or plus 70, and no other byte after D0 or D1 gives C0-FF.
  const __m128i d1 = _mm_cmpeq_epi8(before, bytes(0xD1));
  const __m128i d0OrD1 = _mm_cmpeq_epi8(_mm_or_si128(before, bytes(0x01)), bytes(0xD1));
  const __m128i narrowed = _mm_add_epi8(_mm_add_epi8(b, _mm_and_si128(d0OrD1, bytes(0x30))),
                                        _mm_and_si128(d1, bytes(0x40)));
  const __m128i letter =
      _mm_and_si128(d0OrD1, _mm_cmpeq_epi8(_mm_max_epu8(narrowed, bytes(0xC0)), narrowed));
  return {bits(fits), bits(_mm_or_si128(leads, _mm_and_si128(cont, afterLead3))),
          bits(_mm_or_si128(single, letter)), narrowed};
}

// Writes the bytes of v that removed does not name, WindowWidth bytes in all.
void WriteSqueezed(__m128i v, uint32_t removed, char* out) {
  const TSqueeze& low = Squeezes.of[removed & 0xFF];
  const TSqueeze& high = Squeezes.of[removed >> 8];
  const auto masks = [&](const uint64_t& lowMask, const uint64_t& highMask) {
    const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&lowMask));
    return _mm_castpd_si128(
        _mm_loadh_pd(_mm_castsi128_pd(low), reinterpret_cast<const double*>(&highMask)));
  };
  const __m128i move1 = masks(low.move1, high.move1);
  const __m128i move2 = masks(low.move2, high.move2);
  const __m128i move4 = masks(low.move4, high.move4);
  v = _mm_or_si128(_mm_and_si128(v, masks(low.stay, high.stay)),
                   _mm_srli_epi64(_mm_and_si128(v, move1), 8));
  v = _mm_or_si128(_mm_andnot_si128(move2, v), _mm_srli_epi64(_mm_and_si128(v, move2), 16));
  v = _mm_or_si128(_mm_andnot_si128(move4, v), _mm_srli_epi64(_mm_and_si128(v, move4), 32));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  // movhps, which asks no alignment of its place
  _mm_storeh_pi(reinterpret_cast<__m64*>(out + Squeezes.kept[removed & 0xFF]), _mm_castsi128_ps(v));
}

// Windows of WindowWidth bytes of the sequences that every reading of UTF-8 decodes alike,
// a sequence judged by the bytes before it, so that one may begin in a window and end in
// the next; each gives its byte at its last byte. A window is taken up to the first byte
// that does not fit; there a control byte that no line rule needs, and a line end that
// needs nothing more, are taken one at a time and the windows go on after it. Any other
// ends the step, before the sequence that holds it.
void RecodeRun(const unsigned char* bytes, size_t length, size_t& pAt, char* dest, size_t& nAt,
               const unsigned char* table, const uint64_t* exact, TLineEnds* lines) {
  constexpr uint32_t Whole = (uint32_t{1} << WindowWidth) - 1;
  const size_t first = pAt;
  size_t p = pAt;
  size_t n = nAt;
  // The windows from first + 2 that end before length are read in place: p - inPlace at most
  // inPlaceSpan. The first two have fewer than two bytes of the step's before them, and the
  // last ends the bytes or is cut by their end: these read from a copy, whose bytes before
  // first and past length are 0.
  const bool anyInPlace = length > first + 2 + WindowWidth;
  const size_t inPlace = anyInPlace ? first + 2 : length;
  const size_t inPlaceSpan = anyInPlace ? length - WindowWidth - 1 - inPlace : 0;
  while (p < length) {
    const size_t left = length - p;
    const unsigned char* at = bytes + p;
    uint32_t to = WindowWidth;
    // Where the window is taken whole, the windows go on after it: never for the last.
    uint32_t whole = WindowWidth;
    unsigned char edge[3 * WindowWidth];
    if (p - inPlace > inPlaceSpan) {
      std::memset(edge, 0, sizeof edge);
      for (size_t k = 1; k <= 2; ++k) edge[2 - k] = p - first >= k ? bytes[p - k] : 0;
      if (left < WindowWidth) to = static_cast<uint32_t>(left);
      if (left <= WindowWidth) whole = WindowWidth + 1;
      std::memcpy(edge + 2, at, to);
      at = edge + 2;
    }
    const TWindow window = ReadWindow(at);
    const uint32_t stop = static_cast<uint32_t>(__builtin_ctz((~window.fits & Whole) | 1u << to));
    WriteSqueezed(window.narrowed, window.removed, dest + n);
    const uint32_t kept = ~window.removed & ((1u << stop) - 1);
    // The other sequences are looked up one by one. One without a form of its own ends the
    // step where it begins.
    for (uint32_t others = kept & ~window.singleOrLetter; others != 0; others &= others - 1) {
      const uint32_t k = static_cast<uint32_t>(__builtin_ctz(others));
      const unsigned char* last = bytes + p + k;
      const bool three = IsContinuation(last[-1]);
      const uint32_t unit =
          three ? ThreeByteUnit(last[-2], last[-1], last[0]) : TwoByteUnit(last[-1], last[0]);
      const size_t slot = n + CountBits(kept & ((1u << k) - 1));
      if (!HasOwnForm(exact, unit)) {
        pAt = p + k - (three ? 2 : 1);
        nAt = slot;
        return;
      }
      dest[slot] = static_cast<char>(table[unit]);
    }
    if (stop == whole) {
      for (uint32_t k = 0; k < WindowWidth; k += 8) n += Squeezes.kept[window.removed >> k & 0xFF];
      p += WindowWidth;
      // After a window of ASCII without control bytes, as long as the next are such, each is
      // copied as it is: runs of markup and Latin text.
      if (__builtin_expect(window.removed == 0, 0) && window.singleOrLetter == Whole) {
        while (p - inPlace <= inPlaceSpan) {
          const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + p));
          if (_mm_movemask_epi8(_mm_cmpgt_epi8(next, _mm_set1_epi8(0x1F))) != Whole) break;
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + n), next);
          p += WindowWidth;
          n += WindowWidth;
        }
      }
      continue;
    }
    n += CountBits(kept);
    const size_t s = p + stop;
    // A sequence cut short there ends the step at its lead.
    const size_t lead = s - first >= 1 && bytes[s - 1] >= 0xC0   ? s - 1
                        : s - first >= 2 && bytes[s - 2] >= 0xE0 ? s - 2
                                                                 : s;
    p = lead;
    if (lead != s || s == length) break;
    const unsigned char byte = bytes[s];
    if (byte >= 0x20) break;
    if (!IsLineRuleByte(byte)) {
      dest[n++] = static_cast<char>(byte);
      p += 1;
      continue;
    }
    if (!TakeLineEnd(bytes, length, p, dest, n, lines)) break;
  }
  pAt = p;
  nAt = n;
}

#else
// Without SSE2 the windows' work on the bits of each byte costs more than it saves: eight
// bytes a step where they are ASCII with no control byte, or four letters of U+0410-U+044F
// (the common Cyrillic alphabet); else one sequence at a time, of those that every reading
// of UTF-8 decodes alike, and the line ends that need nothing more; stops at any other.
void RecodeRun(const unsigned char* bytes, size_t length, size_t& pAt, char* dest, size_t& nAt,
               const unsigned char* table, const uint64_t* exact, TLineEnds* lines) {
  constexpr uint64_t HighBits = 0x8080808080808080;
  constexpr uint64_t Ones = 0x0101010101010101;
  constexpr uint64_t Lanes = 0x00FF00FF00FF00FF;
  constexpr uint64_t LaneBit = 0x0001000100010001;
  size_t p = pAt;
  size_t n = nAt;
  while (p < length) {
    if (length - p >= 8) {
      uint64_t word;
      std::memcpy(&word, bytes + p, 8);
      if ((word & HighBits) == 0) {
        // The bytes before the first one below 20 are taken here; that one, which may be a
        // rule's, below.
        const uint64_t controls = (word - 0x20 * Ones) & ~word & HighBits;
        std::memcpy(dest + n, &word, 8);
        const size_t plain = controls == 0 ? 8 : static_cast<size_t>(__builtin_ctzll(controls)) / 8;
        p += plain;
        n += plain;
        if (controls == 0) continue;
      } else {
        // U+0410-U+043F is D0 90-BF, U+0440-U+044F is D1 80-8F: C0-FF in Windows-1251,
        // which is the continuation byte plus 30 or plus 70. A lead in each even byte, D0
        // or D1.
        const uint64_t leads = word & Lanes;
        const uint64_t next = (word >> 8) & Lanes;
        const uint64_t d1 = leads & LaneBit;
        const uint64_t from90 = ((next + 0x70 * LaneBit) >> 8) & LaneBit;  // 90 and above
        if ((leads & (0xFE * LaneBit)) == 0xD0 * LaneBit &&
            (next & (0xC0 * LaneBit)) == 0x80 * LaneBit && (from90 ^ d1) == LaneBit) {
          uint64_t letters = next + 0x30 * LaneBit + (d1 << 6);
          letters = (letters | (letters >> 8)) & 0x0000FFFF0000FFFF;
          letters = (letters | (letters >> 16)) & 0xFFFFFFFF;
          const uint32_t four = static_cast<uint32_t>(letters);
          std::memcpy(dest + n, &four, 4);
          p += 8;
          n += 4;
          continue;
        }
      }
    }
    const unsigned char lead = bytes[p];
    if (lead < 0x80) {
      if (IsLineRuleByte(lead)) {
        if (!TakeLineEnd(bytes, length, p, dest, n, lines)) break;
        continue;
      }
      dest[n++] = static_cast<char>(lead);
      p += 1;
    } else if (lead >= LeastWholeTwoByteLead && lead <= 0xDF) {
      if (length - p < 2 || !IsContinuation(bytes[p + 1])) break;
      const unsigned char following = bytes[p + 1];
      if (lead == 0xD0 && following >= 0x90)
        dest[n++] = static_cast<char>(following + 0x30);
      else if (lead == 0xD1 && following <= 0x8F)
        dest[n++] = static_cast<char>(following + 0x70);
      else {
        const uint32_t unit = TwoByteUnit(lead, following);
        if (!HasOwnForm(exact, unit)) break;
        dest[n++] = static_cast<char>(table[unit]);
      }
      p += 2;
    } else if (lead > ThreeByteLeadOfLowUnits && lead <= 0xEF) {
      if (length - p < 3 || !IsContinuation(bytes[p + 1]) || !IsContinuation(bytes[p + 2])) break;
      const uint32_t unit = ThreeByteUnit(lead, bytes[p + 1], bytes[p + 2]);
      if (!HasOwnForm(exact, unit)) break;
      dest[n++] = static_cast<char>(table[unit]);
      p += 3;
    } else {
      break;
    }
  }
  pAt = p;
  nAt = n;
}

#endif

}  // namespace

#ifdef VANDREL_SCALAR_STEPS
extern const TSteps ScalarPortableSteps;
const TSteps ScalarPortableSteps = {slPortable, "portable scalar", OrdinaryRunLength, RecodeRun};
#else
const TSteps PortableSteps = {slPortable, "portable", OrdinaryRunLength, RecodeRun};
#endif
