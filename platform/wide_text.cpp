// vandrel: UTF-16 names as UTF-8 bytes and back.
#include "platform/wide_text.h"

namespace platform {

namespace {

bool IsHighSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}
// A pair at units[i]: a high surrogate followed by a low one.
bool PairAt(const char16_t* units, size_t count, size_t i) {
  // The bound is tested before the next unit is read, so a high surrogate at the very end counts
  // as unpaired.
  return IsHighSurrogate(units[i]) && i + 1 < count && IsLowSurrogate(units[i + 1]);
}

}  // namespace

// Takes the same branches as EncodeUtf8, unit for unit: the caller sizes dest by this sum, and a
// difference would write past its end.
size_t Utf8Length(const char16_t* units, size_t count) {
  size_t length = 0;
  for (size_t i = 0; i < count; ++i) {
    const char16_t unit = units[i];
    if (unit < 0x80) {
      length += 1;
    } else if (unit < 0x800) {
      length += 2;
    } else if (PairAt(units, count, i)) {
      length += 4;
      // The low surrogate is already counted in the four bytes.
      ++i;
    } else {
      length += 3;  // unpaired surrogates too
    }
  }
  return length;
}

size_t EncodeUtf8(const char16_t* units, size_t count, char* dest) {
  unsigned char* out = reinterpret_cast<unsigned char*>(dest);
  for (size_t i = 0; i < count; ++i) {
    const char32_t unit = units[i];
    if (unit < 0x80) {
      *out++ = static_cast<unsigned char>(unit);
    } else if (unit < 0x800) {
      *out++ = static_cast<unsigned char>(0b11000000 | (unit >> 6));
      *out++ = static_cast<unsigned char>(0b10000000 | (unit & 0x3F));
    } else if (PairAt(units, count, i)) {
      // Each surrogate gives ten bits above 0x10000: D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600, written as F0 9F 98 80.
      const char32_t value = 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
      *out++ = static_cast<unsigned char>(0b11110000 | (value >> 18));
      *out++ = static_cast<unsigned char>(0b10000000 | ((value >> 12) & 0x3F));
      *out++ = static_cast<unsigned char>(0b10000000 | ((value >> 6) & 0x3F));
      *out++ = static_cast<unsigned char>(0b10000000 | (value & 0x3F));
    } else {
      *out++ = static_cast<unsigned char>(0b11100000 | (unit >> 12));
      *out++ = static_cast<unsigned char>(0b10000000 | ((unit >> 6) & 0x3F));
      *out++ = static_cast<unsigned char>(0b10000000 | (unit & 0x3F));
    }
  }
  return static_cast<size_t>(out - reinterpret_cast<unsigned char*>(dest));
}

// Each pass checks one sequence whole before storing its units. On failure, dest and count keep
// what was decoded before the bad sequence.
bool DecodeUtf8(std::string_view bytes, char16_t* dest, size_t capacity, size_t& count) {
  count = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  // The end is tested before the byte is read, so a sequence cut short matches no branch below and
  // fails.
  auto continuation = [&](size_t k) { return p + k < end && (p[k] & 0b11000000) == 0b10000000; };
  while (p < end) {
    char32_t value;
    size_t length;
    if (p[0] < 0x80) {
      value = p[0];
      length = 1;
    } else if ((p[0] & 0b11100000) == 0b11000000 && continuation(1)) {
      value = (char32_t{p[0] & 0x1Fu} << 6) | (p[1] & 0x3Fu);
      length = 2;
      // An overlong form is refused: C1 81 would give 0x41, which has a form of one byte.
      if (value < 0x80) return false;
    } else if ((p[0] & 0b11110000) == 0b11100000 && continuation(1) && continuation(2)) {
      value = (char32_t{p[0] & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
      length = 3;
      // Only overlong forms are refused here. A surrogate's value passes, as EncodeUtf8 writes an
      // unpaired one in three bytes.
      if (value < 0x800) return false;
    } else if ((p[0] & 0b11111000) == 0b11110000 && continuation(1) && continuation(2) &&
               continuation(3)) {
      value = (char32_t{p[0] & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) |
              (char32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
      length = 4;
      // Four bytes can carry values up to 0x1FFFFF, but a surrogate pair reaches only 0x10FFFF.
      if (value < 0x10000 || value > 0x10FFFF) return false;
    } else {
      return false;
    }
    const size_t units = value >= 0x10000 ? 2 : 1;
    // count never exceeds capacity, so the subtraction cannot wrap. A pair needs both slots free
    // and is never stored by half.
    if (capacity - count < units) return false;
    if (units == 2) {
      // The reverse of the sum in EncodeUtf8: 0x1F600 less 0x10000 is 0xF600, whose upper bits
      // 0x3D give D83D and whose low ten, 0x200, give DE00.
      dest[count++] = static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10));
      dest[count++] = static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF));
    } else {
      dest[count++] = static_cast<char16_t>(value);
    }
    p += length;
  }
  return true;
}

}  // namespace platform
