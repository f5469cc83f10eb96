// vandrel: the UTF-8 decoder and the narrowing to Windows-1251.
#include "recode/recode.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/processor.h"
#include "platform/platform.h"

#ifdef VANDREL_WIDE_STEPS
#include <immintrin.h>
#endif

namespace {

bool IsContinuation(unsigned char byte) {
  return (byte & 0b1100'0000) == 0b1000'0000;
}

// The largest run of units handed to the platform in one call: its counts are 32-bit and
// the capacity allows two bytes a unit. Only a line of over a thousand million units is
// narrowed in more than one call.
constexpr size_t MaxUnitsPerCall = (INT32_MAX - 2) / 2;

// Narrows count units straight into dest, which holds capacity bytes, a platform call per
// MaxUnitsPerCall units (never splitting a surrogate pair); gives the bytes written, or 0
// when any call produced nothing.
size_t NarrowInto(const char16_t* units, size_t count, char* dest, size_t capacity) {
  size_t written = 0;
  while (count > 0) {
    size_t piece = count;
    if (piece > MaxUnitsPerCall) {
      piece = MaxUnitsPerCall;
      if (units[piece - 1] >= 0xD800 && units[piece - 1] <= 0xDBFF) --piece;
    }
    const size_t room = capacity - written;
    const int32_t r = platform::Platform().WideCharToMultiByte(
        units, static_cast<int32_t>(piece), dest + written,
        static_cast<int32_t>(room < INT32_MAX ? room : INT32_MAX));
    if (r <= 0) return 0;
    written += static_cast<size_t>(r);
    units += piece;
    count -= piece;
  }
  return written;
}

constexpr size_t DecodeFailed = SIZE_MAX;

#ifdef VANDREL_WIDE_STEPS

// Decodes 32-byte windows from bytes[p] on while they hold nothing but whole well-formed
// sequences of one to three bytes, and stops before the first sequence where they do not,
// for the one-sequence step to take. A sequence may run into the next window, which then
// checks its continuations; when that check fails, the sequence is given back. Loads and
// stores are masked to the line, so its last window takes this way too.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,bmi,bmi2,popcnt,lzcnt"))) void
DecodeWindows(const unsigned char* bytes, size_t length, size_t& pAt, char16_t* units,
              size_t& nAt) {
  size_t p = pAt;
  size_t n = nAt;
  const __m256i mask2 = _mm256_set1_epi8(static_cast<char>(0xC0));
  const __m256i mask3 = _mm256_set1_epi8(static_cast<char>(0xE0));
  const __m256i mask4 = _mm256_set1_epi8(static_cast<char>(0xF0));
  const __m256i continuationBits = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m512i low5 = _mm512_set1_epi16(0x1F);
  const __m512i low6 = _mm512_set1_epi16(0x3F);
  uint64_t carried = 0;  // continuations that the window before expects at the start of this
  size_t back = 0;       // how far before this window the sequence that carried them began
  while (p < length) {
    // Bit k of a mask for the bytes from p + k on that lie in the line (bzhi keeps every
    // bit for an index at or past the width).
    const size_t left = length - p;
    const uint32_t in0 = _bzhi_u32(~0u, left > 64 ? 64 : static_cast<uint32_t>(left));
    const uint32_t in1 = _bzhi_u32(~0u, left > 64 ? 64 : static_cast<uint32_t>(left - 1));
    const uint32_t in2 =
        _bzhi_u32(~0u, left > 64 ? 64 : static_cast<uint32_t>(left < 2 ? 0 : left - 2));
    const uint64_t inLine = _bzhi_u64(~uint64_t{0}, left > 64 ? 64 : static_cast<uint32_t>(left));
    const __m256i b = _mm256_maskz_loadu_epi8(in0, bytes + p);
    const __m512i b16 = _mm512_cvtepu8_epi16(b);
    if (carried == 0 && _mm256_movemask_epi8(b) == 0) {  // 00-7F only
      _mm512_mask_storeu_epi16(units + n, in0, b16);
      const size_t taken = left < 32 ? left : 32;
      p += taken;
      n += taken;
      continue;
    }
    const uint32_t continuations =
        _mm256_cmpeq_epi8_mask(_mm256_and_si256(b, mask2), continuationBits);
    const uint32_t leads2 = _mm256_cmpeq_epi8_mask(_mm256_and_si256(b, mask3), mask2);
    const uint32_t leads3 = _mm256_cmpeq_epi8_mask(_mm256_and_si256(b, mask4), mask3);
    const uint32_t leads4 = _mm256_cmpeq_epi8_mask(_mm256_and_si256(b, mask4), mask4);
    // Every continuation where a lead expects one and nowhere else, none past the end of
    // the line, and no four-byte lead.
    const uint64_t expected = (uint64_t{leads2 | leads3} << 1) | (uint64_t{leads3} << 2) | carried;
    if (static_cast<uint32_t>(expected) != continuations || (expected & ~inLine) != 0 ||
        leads4 != 0) {
      if (carried != 0) {  // the sequence from the window before is given back
        p -= back;
        n -= 1;
      }
      break;
    }
    const __m512i next =
        _mm512_and_si512(_mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(in1, bytes + p + 1)), low6);
    const __m512i after =
        _mm512_and_si512(_mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(in2, bytes + p + 2)), low6);
    const __m512i two = _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(b16, low5), 6), next);
    const __m512i three = _mm512_or_si512(
        _mm512_or_si512(_mm512_slli_epi16(b16, 12), _mm512_slli_epi16(next, 6)), after);
    __m512i unitAt = _mm512_mask_mov_epi16(b16, leads2, two);
    unitAt = _mm512_mask_mov_epi16(unitAt, leads3, three);
    const uint32_t starts = in0 & ~continuations;
    const uint32_t count = static_cast<uint32_t>(__builtin_popcount(starts));
    _mm512_mask_storeu_epi16(units + n, _bzhi_u32(~0u, count),
                             _mm512_maskz_compress_epi16(starts, unitAt));
    n += count;
    carried = expected >> 32;
    back = carried != 0 ? 1 + static_cast<size_t>(_lzcnt_u32(starts)) : 0;
    p += left < 32 ? left : 32;
  }
  pAt = p;
  nAt = n;
}

#endif  // VANDREL_WIDE_STEPS

// Decodes length bytes (length > 0) into units, which has room for length units. Gives
// the number of units, or DecodeFailed when the bytes are malformed.
size_t DecodeUtf8(const unsigned char* bytes, size_t length, char16_t* units) {
  constexpr uint64_t HighBits = 0x8080808080808080;
  size_t p = 0;
  size_t n = 0;
  while (p < length) {
#ifdef VANDREL_WIDE_STEPS
    if (UseWideSteps) DecodeWindows(bytes, length, p, units, n);
#endif
    // Eight bytes at a time while they hold nothing but whole one- and two-byte sequences
    // whose two-byte leads are C0-DF: the bytes of markup, digits, Latin and Cyrillic
    // text. Only there is the split into sequences plain without walking byte by byte;
    // everything else takes the one-sequence step below.
    while (length - p >= 8) {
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
      if ((bit7 & bit6 & bit5) != 0) break;         // E0-FF: three-byte leads
      uint64_t leads = bit7 & bit6;                 // 0b110xxxxx
      const uint64_t continuations = bit7 & ~bit6;  // 0b10xxxxxx
      // A lead in the last byte is left, with its continuation, to the next round.
      const uint64_t lastLead = leads & (uint64_t{0x80} << 56);
      leads ^= lastLead;
      // Every continuation right after a lead and nowhere else, or the bytes need the
      // step below (which also fails the line where it must).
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
      // bytewise by one multiplication. A continuation's unit lands on the slot of the
      // next start, which overwrites it, or past the last unit of the window.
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
    if (p == length) break;
    const unsigned char lead = bytes[p];
    // Only bits 7 and 5 of a lead are tested: continuation bytes act as leads, and
    // F0-FF as three-byte leads.
    if ((lead & 0b1000'0000) == 0) {
      units[n++] = lead;
      p += 1;
    } else if ((lead & 0b0010'0000) == 0) {  // 80-9F, C0-DF: two bytes
      if (p + 1 >= length || !IsContinuation(bytes[p + 1])) return DecodeFailed;
      units[n++] = static_cast<char16_t>(((lead & 0x1F) << 6) | (bytes[p + 1] & 0x3F));
      p += 2;
    } else {  // A0-BF, E0-FF: three bytes
      if (p + 1 >= length || !IsContinuation(bytes[p + 1])) return DecodeFailed;
      if (p + 2 >= length || !IsContinuation(bytes[p + 2])) return DecodeFailed;
      // A well-formed four-byte sequence is a character above U+FFFF: keep it as its
      // surrogate pair instead of losing the line to its fourth byte.
      if (lead >= 0xF0 && lead <= 0xF4 && p + 3 < length && IsContinuation(bytes[p + 3])) {
        const uint32_t code = ((lead & 0x07u) << 18) | ((bytes[p + 1] & 0x3Fu) << 12) |
                              ((bytes[p + 2] & 0x3Fu) << 6) | (bytes[p + 3] & 0x3Fu);
        if (code >= 0x10000 && code <= 0x10FFFF) {
          units[n++] = static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
          units[n++] = static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
          p += 4;
          continue;
        }
      }
      // Bits 5 and 4 of the lead fall out of the 16-bit unit.
      units[n++] = static_cast<char16_t>(((lead & 0x0F) << 12) | ((bytes[p + 1] & 0x3F) << 6) |
                                         (bytes[p + 2] & 0x3F));
      p += 3;
    }
  }
  return n;
}

// Replaces result with the n units in Windows-1251.
void NarrowUnits(const char16_t* units, size_t n, AnsiText& result) {
  if (n == 0) {
    result.clear();
    return;
  }
  if (n < ScratchUnitLimit) {
    char scratch[ScratchSize];
    const int32_t r = platform::Platform().WideCharToMultiByte(
        units, static_cast<int32_t>(n), scratch, static_cast<int32_t>(ScratchSize));
    result.assign(scratch, r > 0 ? static_cast<size_t>(r) : 0);
    return;
  }
  // Narrowed straight into the result, which may reuse the storage of the line it
  // replaces. Storage too small is given up before the new is taken, so that a long line
  // is never held twice over.
  const size_t size = 2 * (n + 1);
  if (result.capacity() < size) AnsiText().swap(result);
  result.clear();
  result.resize(size);
  result.resize(NarrowInto(units, n, &result[0], result.size()));
}

// Storage for the units of one line at a time, kept from line to line.
class TUnitStore {
 public:
  // Room for count units; what it held before is gone.
  char16_t* Reserve(size_t count) {
    if (count > capacity_) {
      units_.reset();  // the old storage goes before the new is taken
      capacity_ = 0;
      units_.reset(new char16_t[count]);
      capacity_ = count;
    }
    return units_.get();
  }
  const char16_t* Data() const { return units_.get(); }
  void Release() {
    units_.reset();
    capacity_ = 0;
  }

 private:
  std::unique_ptr<char16_t[]> units_;
  size_t capacity_ = 0;
};

}  // namespace

WideText WidenUtf8(const AnsiText& line) {
  const size_t length = line.size();
  if (length == 0) return WideText();
  // Every unit takes at least one byte, so this never grows while decoding.
  WideText units(length, u'\0');
  const size_t n =
      DecodeUtf8(reinterpret_cast<const unsigned char*>(line.data()), length, &units[0]);
  if (n == DecodeFailed) return WideText();
  units.resize(n);
  return units;
}

void NarrowToAnsi(const WideText& units, AnsiText& result) {
  NarrowUnits(units.data(), units.size(), result);
}

namespace {
// The units live in storage kept from line to line: one line's worth at a time, never
// zero-filled, so that the pages of a long line's units are touched only as decoded.
thread_local TUnitStore LineUnits;
}  // namespace

void ReleaseRecodeStorage() {
  LineUnits.Release();
}

void RecodeLine(AnsiText& line) {
  TUnitStore& store = LineUnits;
  const size_t length = line.size();
  size_t n = 0;
  if (length != 0) {
    char16_t* units = store.Reserve(length);
    n = DecodeUtf8(reinterpret_cast<const unsigned char*>(line.data()), length, units);
    if (n == DecodeFailed) n = 0;
  }
  NarrowUnits(store.Data(), n, line);
}
