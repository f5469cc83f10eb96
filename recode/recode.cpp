// vandrel: the UTF-8 decoder and the narrowing to Windows-1251.
#include "recode/recode.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/platform.h"

namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0b1100'0000) == 0b1000'0000; }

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

// Decodes length bytes (length > 0) into units, which has room for length units. Gives
// the number of units, or DecodeFailed when the bytes are malformed.
size_t DecodeUtf8(const unsigned char* bytes, size_t length, char16_t* units) {
  constexpr uint64_t HighBits = 0x8080808080808080;
  size_t p = 0;
  size_t n = 0;
  while (p < length) {
    // Eight bytes of 00-7F at once: the common case of markup, digits and Latin text.
    while (length - p >= 8) {
      uint64_t word;
      std::memcpy(&word, bytes + p, 8);
      if ((word & HighBits) != 0) break;
      for (int k = 0; k < 8; ++k) units[n + k] = bytes[p + k];
      p += 8;
      n += 8;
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
  const size_t n = DecodeUtf8(reinterpret_cast<const unsigned char*>(line.data()), length, &units[0]);
  if (n == DecodeFailed) return WideText();
  units.resize(n);
  return units;
}

void NarrowToAnsi(const WideText& units, AnsiText& result) {
  NarrowUnits(units.data(), units.size(), result);
}

void RecodeLine(AnsiText& line) {
  // The units live in storage kept from line to line: one line's worth at a time, never
  // zero-filled, so that the pages of a long line's units are touched only as decoded.
  thread_local TUnitStore store;
  const size_t length = line.size();
  size_t n = 0;
  if (length != 0) {
    char16_t* units = store.Reserve(length);
    n = DecodeUtf8(reinterpret_cast<const unsigned char*>(line.data()), length, units);
    if (n == DecodeFailed) n = 0;
  }
  NarrowUnits(store.Data(), n, line);
}
