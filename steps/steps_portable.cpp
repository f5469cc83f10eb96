// vandrel: the portable steps: plain C++ and, on x86-64, the SSE2 that every such processor
// has. The reference for the wider levels.
#include <cstring>

#include "steps/steps.h"
#include "steps/utf8_rule.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// Eight bytes at a time while they hold nothing but whole one- and two-byte sequences
// whose two-byte leads are C2-DF: the bytes of markup, digits, Latin and Cyrillic text.
// Only there is the split into sequences plain without walking byte by byte; everything
// else is left to the one-sequence step.
void DecodeRun(const unsigned char* bytes, size_t length, size_t& pAt, char16_t* units, size_t& nAt,
               size_t unitLimit) {
  constexpr uint64_t HighBits = 0x8080808080808080;
  constexpr uint64_t Ones = 0x0101010101010101;
  size_t p = pAt;
  size_t n = nAt;
  while (length - p >= 8 && n + StepUnitSlack <= unitLimit) {
    uint64_t word;
    std::memcpy(&word, bytes + p, 8);
    const uint64_t bit7 = word & HighBits;
    if (bit7 == 0) {  // 00-7F only
      for (int k = 0; k < 8; ++k) units[n + k] = bytes[p + k];
      p += 8;
      n += 8;
      continue;
    }
    const uint64_t bit6 = (word << 1) & HighBits;
    const uint64_t bit5 = (word << 2) & HighBits;
    if ((bit7 & bit6 & bit5) != 0) break;  // E0-FF: three-byte leads
    uint64_t leads = bit7 & bit6;          // 0b110xxxxx
    // Leads whose low five bits reach those of LeastWholeTwoByteLead, summed bytewise
    // without a carry; the others (C0, C1) give units below LeastMultiByteUnit.
    const uint64_t whole =
        ((word & 0x1F * Ones) + (0x80 - (LeastWholeTwoByteLead & 0x1F)) * Ones) & HighBits;
    if ((leads & ~whole) != 0) break;
    const uint64_t continuations = bit7 & ~bit6;  // 0b10xxxxxx
    // A lead in the last byte is left, with its continuation, to the next round.
    const uint64_t lastLead = leads & (uint64_t{0x80} << 56);
    leads ^= lastLead;
    // Every continuation right after a lead and nowhere else, or the bytes need the
    // one-sequence step (which also fails the line where it must).
    if ((leads << 8) != continuations) break;
    // The unit that each byte would start, four to a word: bytes 0, 2, 4, 6 in even and
    // 1, 3, 5, 7 in odd, a 16-bit lane each. A lead's unit takes five bits from it and
    // six from the next byte; any other byte's unit is the byte.
    constexpr uint64_t Lanes = 0x00FF00FF00FF00FF;
    constexpr uint64_t LaneBit = 0x0001000100010001;
    const uint64_t even = word & Lanes;
    const uint64_t odd = (word >> 8) & Lanes;
    const uint64_t evenPairs = ((even & 0x1F * LaneBit) << 6) | (odd & 0x3F * LaneBit);
    const uint64_t oddPairs = ((odd & 0x1F * LaneBit) << 6) | ((even >> 16) & 0x3F * LaneBit);
    const uint64_t evenLeads = ((leads >> 7) & LaneBit) * 0xFFFF;
    const uint64_t oddLeads = ((leads >> 15) & LaneBit) * 0xFFFF;
    const uint64_t evenUnits = even ^ ((even ^ evenPairs) & evenLeads);
    if (continuations == (HighBits & ~Lanes)) {  // four two-byte sequences: a Cyrillic word
      for (int k = 0; k < 4; ++k) units[n + k] = static_cast<char16_t>(evenUnits >> (16 * k));
      n += 4;
      p += 8;
      continue;
    }
    const uint64_t oddUnits = odd ^ ((odd ^ oddPairs) & oddLeads);
    // Where each byte's unit goes: the count of sequences that start before it, summed
    // bytewise by one multiplication. A continuation's unit lands on the slot of the next
    // start, which overwrites it, or past the last unit of the window.
    const uint64_t starts = (~(continuations | lastLead) & HighBits) >> 7;
    const uint64_t before = (starts * 0x0101010101010101) << 8;
    char16_t* const out = units + n;
    for (int k = 0; k < 4; ++k) {
      out[(before >> (16 * k)) & 0xFF] = static_cast<char16_t>(evenUnits >> (16 * k));
      out[(before >> (16 * k + 8)) & 0xFF] = static_cast<char16_t>(oddUnits >> (16 * k));
    }
    n += static_cast<size_t>((starts * 0x0101010101010101) >> 56);
    p += lastLead != 0 ? 7 : 8;
  }
  pAt = p;
  nAt = n;
}

uint32_t OrdinaryRunLength(const char* bytes, uint32_t count) {
#ifdef __SSE2__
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

void Narrow(const char16_t* units, size_t count, char* dest, const unsigned char* table) {
  size_t i = 0;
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
      const size_t k = i + static_cast<size_t>(__builtin_ctz(others));
      dest[k] = static_cast<char>(table[units[k]]);
    }
  }
#endif
  for (; i < count; ++i) dest[i] = static_cast<char>(table[units[i]]);
}

// Eight bytes a step where they are ASCII with no control byte, or four letters of
// U+0410-U+044F (the common Cyrillic alphabet); else one sequence at a time, of those that
// every reading of UTF-8 decodes alike, and the line ends that need nothing more; stops at
// any other.
void RecodeRun(const unsigned char* bytes, size_t length, size_t& pAt, char* dest, size_t& nAt,
               const unsigned char* table, const uint64_t* exact, TLineEnds* lines) {
  const auto hasForm = [exact](uint32_t unit) {
    return (exact[unit >> 6] >> (unit & 63) & 1) != 0;
  };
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
        // A line end that needs nothing more; any other rule is the caller's.
        const size_t end = lines == nullptr                                      ? 0
                           : lead == LF                                          ? 1
                           : lead == CR && length - p >= 2 && bytes[p + 1] == LF ? 2
                                                                                 : 0;
        if (end == 0) break;
        dest[n++] = static_cast<char>(StepLineEnd[0]);
        dest[n++] = static_cast<char>(StepLineEnd[1]);
        p += end;
        ++lines->count;
        lines->bytesAfter = p;
        lines->destAfter = n;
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
        const uint32_t unit = ((lead & 0x1Fu) << 6) | (following & 0x3Fu);
        if (!hasForm(unit)) break;
        dest[n++] = static_cast<char>(table[unit]);
      }
      p += 2;
    } else if (lead > ThreeByteLeadOfLowUnits && lead <= 0xEF) {
      if (length - p < 3 || !IsContinuation(bytes[p + 1]) || !IsContinuation(bytes[p + 2])) break;
      const uint32_t unit =
          ((lead & 0x0Fu) << 12) | ((bytes[p + 1] & 0x3Fu) << 6) | (bytes[p + 2] & 0x3Fu);
      if (!hasForm(unit)) break;
      dest[n++] = static_cast<char>(table[unit]);
      p += 3;
    } else {
      break;
    }
  }
  pAt = p;
  nAt = n;
}

}  // namespace

const TSteps PortableSteps = {slPortable,        "portable", DecodeRun,
                              OrdinaryRunLength, Narrow,     RecodeRun};
