// vandrel: tests of UTF-16 names as UTF-8 bytes and back.
#include "platform/wide_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::DecodeUtf8;
using platform::EncodeUtf8;
using platform::Utf8Length;

// The buffer is sized by Utf8Length and then cut to the count EncodeUtf8 returns, so a
// disagreement between the two shows up as wrong bytes in the comparison.
std::string Encode(const std::u16string& units) {
  std::string bytes(Utf8Length(units.data(), units.size()), '\0');
  bytes.resize(EncodeUtf8(units.data(), units.size(), &bytes[0]));
  return bytes;
}

// units is filled to capacity first because DecodeUtf8 writes into storage that must already
// exist; afterwards it is cut to count, on failure too.
bool Decode(const std::string& bytes, std::u16string& units, size_t capacity = 64) {
  units.assign(capacity, u'\0');
  size_t count = 0;
  const bool ok = DecodeUtf8(bytes, &units[0], capacity, count);
  units.resize(count);
  return ok;
}

// Surrogates count as a pair only in high-low order: D83D DE00 is U+1F600, four bytes, while a
// lone D83D becomes the three bytes ED A0 BD, so that it can come back unchanged.
TEST(WideText, EveryNameComesBackUnitForUnit) {
  const struct {
    const char* reason;
    std::u16string units;
    std::string bytes;
  } rows[] = {
      {"ASCII", u"in.xml", "in.xml"},
      {"Cyrillic, No sign", u"Счёт №1", "Счёт №1"},
      {"Latin with accents, which best fit would strip", u"résumé", "résumé"},
      {"CJK", u"請求書", "請求書"},
      {"the fullwidth quote", u"\xFF02", "\xEF\xBC\x82"},
      {"a pair: four bytes", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {"an unpaired high surrogate",
       u"a\xD83D"
       "b",
       "a\xED\xA0\xBD"
       "b"},
      {"an unpaired low surrogate", u"\xDE00", "\xED\xB8\x80"},
      {"low before high is no pair", u"\xDE00\xD83D", "\xED\xB8\x80\xED\xA0\xBD"},
      {"a high surrogate at the end", u"x\xD800", "x\xED\xA0\x80"},
      {"the edges of each length", u"\x7F\x80\x7FF\x800\xFFFF",
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    EXPECT_EQ(Encode(row.units), row.bytes);
    std::u16string back;
    // Decoding starts from the row's bytes, not from Encode's result, so matching mistakes in both
    // directions cannot cancel out.
    EXPECT_TRUE(Decode(row.bytes, back));
    EXPECT_EQ(back, row.units);
  }
}

// Each overlong row spells a value that has a shorter form: C0 AF would give 2F, the slash. F4 90
// 80 80 would give 110000, one past the last code point.
TEST(WideText, RefusesBytesThatNoNameGives) {
  const struct {
    const char* reason;
    std::string bytes;
  } rows[] = {
      {"an overlong slash", "\xC0\xAF"},
      {"an overlong in three bytes", "\xE0\x80\xAF"},
      {"an overlong in four bytes", "\xF0\x8F\xBF\xBF"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
      {"a stray continuation byte", "a\x80"},
      {"a lead cut short", "a\xD0"},
      {"a lead followed by no continuation",
       "\xE4\xB8"
       "a"},
      {"a byte no lead takes", "\xFF"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    std::u16string units;
    EXPECT_FALSE(Decode(row.bytes, units));
  }
}

TEST(WideText, DecodesNoMoreUnitsThanThereIsRoomFor) {
  std::u16string units;
  EXPECT_TRUE(Decode("abc", units, 3));
  EXPECT_EQ(units, u"abc");
  EXPECT_FALSE(Decode("abcd", units, 3));
  // After a and b one unit of the three is left, too few for the pair.
  EXPECT_FALSE(Decode("ab\xF0\x9F\x98\x80", units, 3)) << "a pair needs two units";
}

}  // namespace
