// vandrel: how the bytes of a line are read as UTF-8, stated once for every reader of them.
//
// The reading is lenient: a lead is told by its bits 7 and 5 alone, so continuation bytes
// act as leads (80-9F of two bytes, A0-BF of three) and F0-FF are three-byte leads whose
// bit 4 is lost; overlong forms and encoded surrogates give their units; a well-formed
// four-byte sequence gives its surrogate pair. It is strict in one thing: a sequence of two
// or more bytes whose unit is below LeastMultiByteUnit makes the line malformed. So < > & " '
// and the control bytes, LF and 26 among them, come only from their own single bytes: a
// filter that looked for them in the UTF-8 saw every one that the output will hold.
//
// The sources of the wider step levels take only the constants from here: a function of
// this header used there would be compiled for their instructions, and the linker could
// keep that copy for every caller.
#pragma once

#include <cstddef>
#include <cstdint>

// The least unit that a sequence of two or more bytes may give.
constexpr char16_t LeastMultiByteUnit = 0x80;

constexpr bool IsContinuation(unsigned char byte) {
  return (byte & 0b1100'0000) == 0b1000'0000;
}

// 80-9F and C0-DF (bit 7 set, bit 5 clear) lead two bytes.
constexpr bool IsTwoByteLead(unsigned char lead) {
  return (lead & 0b1010'0000) == 0b1000'0000;
}

constexpr char16_t TwoByteUnit(unsigned char lead, unsigned char b1) {
  return static_cast<char16_t>(((lead & 0x1F) << 6) | (b1 & 0x3F));
}

// A0-BF and E0-FF lead three bytes; bits 5 and 4 of the lead fall out of the 16-bit unit.
constexpr char16_t ThreeByteUnit(unsigned char lead, unsigned char b1, unsigned char b2) {
  return static_cast<char16_t>(((lead & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
}

// Decodes the one sequence at bytes[p], p < length, into units[n] (and units[n + 1] for a
// surrogate pair), advancing p and n past it. False when the line is malformed there: a
// continuation byte missing or cut off by the line's end, or a unit below
// LeastMultiByteUnit from two or more bytes.
inline bool DecodeSequence(const unsigned char* bytes, size_t length, size_t& p, char16_t* units,
                           size_t& n) {
  const unsigned char lead = bytes[p];
  if ((lead & 0b1000'0000) == 0) {
    units[n++] = lead;
    p += 1;
    return true;
  }
  if (p + 1 >= length || !IsContinuation(bytes[p + 1])) return false;
  char16_t unit;
  if (IsTwoByteLead(lead)) {
    unit = TwoByteUnit(lead, bytes[p + 1]);
    p += 2;
  } else {
    if (p + 2 >= length || !IsContinuation(bytes[p + 2])) return false;
    // A well-formed four-byte sequence is a character above U+FFFF: kept as its surrogate
    // pair instead of losing the line to its fourth byte.
    if (lead >= 0xF0 && lead <= 0xF4 && p + 3 < length && IsContinuation(bytes[p + 3])) {
      const uint32_t code = ((lead & 0x07u) << 18) | ((bytes[p + 1] & 0x3Fu) << 12) |
                            ((bytes[p + 2] & 0x3Fu) << 6) | (bytes[p + 3] & 0x3Fu);
      if (code >= 0x10000 && code <= 0x10FFFF) {
        units[n++] = static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
        units[n++] = static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        p += 4;
        return true;
      }
    }
    unit = ThreeByteUnit(lead, bytes[p + 1], bytes[p + 2]);
    p += 3;
  }
  if (unit < LeastMultiByteUnit) return false;
  units[n++] = unit;
  return true;
}

// The many-bytes-a-step paths take only C0-DF as two-byte leads and E0-EF as three-byte
// ones, where the rule comes down to two bounds: two-byte leads below LeastWholeTwoByteLead,
// and E0 before a byte below LeastByteAfterE0, give units below LeastMultiByteUnit; no
// other does.
constexpr unsigned char LeastWholeTwoByteLead = 0xC2;
constexpr unsigned char ThreeByteLeadOfLowUnits = 0xE0;
constexpr unsigned char LeastByteAfterE0 = 0x82;

constexpr bool StepBoundsHold() {
  for (unsigned lead = 0xC0; lead <= 0xDF; ++lead) {
    for (unsigned b1 = 0x80; b1 <= 0xBF; ++b1) {
      const bool low = TwoByteUnit(static_cast<unsigned char>(lead),
                                   static_cast<unsigned char>(b1)) < LeastMultiByteUnit;
      if (low != (lead < LeastWholeTwoByteLead)) return false;
    }
  }
  // The last byte moves the unit by less than 64: its two ends decide.
  for (unsigned lead = 0xE0; lead <= 0xEF; ++lead) {
    for (unsigned b1 = 0x80; b1 <= 0xBF; ++b1) {
      for (unsigned b2 = 0x80; b2 <= 0xBF; b2 += 0x3F) {
        const bool low =
            ThreeByteUnit(static_cast<unsigned char>(lead), static_cast<unsigned char>(b1),
                          static_cast<unsigned char>(b2)) < LeastMultiByteUnit;
        if (low != (lead == ThreeByteLeadOfLowUnits && b1 < LeastByteAfterE0)) return false;
      }
    }
  }
  return true;
}
static_assert(StepBoundsHold(), "the steps' bounds must be the rule's");
