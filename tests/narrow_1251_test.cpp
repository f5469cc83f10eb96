// vandrel: the POSIX narrowing gives what Windows gives, unit for unit, and the table the
// program makes of it keeps markup to markup's own characters.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/codepage_1251.h"
#include "platform/platform.h"
#include "recode/unit_map.h"
#include "tests/step_levels.h"

namespace {

// The committed table, read from its source text here rather than through the program.
std::vector<unsigned char> CommittedTable() {
  std::ifstream file(VANDREL_TABLE_SOURCE);
  EXPECT_TRUE(file) << VANDREL_TABLE_SOURCE;
  std::vector<unsigned char> table(0x10000, '?');
  std::string line;
  while (std::getline(file, line)) {
    unsigned first, last, byte, step;
    if (std::sscanf(line.c_str(), "{0x%x, 0x%x, 0x%x, %u}", &first, &last, &byte, &step) != 4)
      continue;
    for (unsigned unit = first; unit <= last; ++unit)
      table.at(unit) = static_cast<unsigned char>(byte + (unit - first) * step);
  }
  return table;
}

std::vector<unsigned char> NarrowOnHost(const std::u16string& units) {
  std::vector<char> out(units.size() + 1);
  platform::TFailure failure;
  const int32_t n =
      platform::HostPlatform().NarrowUnits(units.data(), static_cast<int32_t>(units.size()),
                                           out.data(), static_cast<int32_t>(out.size()), failure);
  return std::vector<unsigned char>(out.begin(), out.begin() + (n > 0 ? n : 0));
}

std::string Hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "U+%04X", value);
  return text;
}

TEST(Narrowing1251, EveryUnitGivesTheCommittedByteInOneCall) {
  const std::vector<unsigned char> table = CommittedTable();
  std::u16string every(0x10000, u'\0');
  for (unsigned unit = 0; unit < 0x10000; ++unit) every[unit] = static_cast<char16_t>(unit);
  ForEachStepLevel([&] {
    const std::vector<unsigned char> got = NarrowOnHost(every);
    ASSERT_EQ(got.size(), every.size()) << "one byte per unit, surrogates included";
    int mismatches = 0;
    for (unsigned unit = 0; unit < 0x10000 && mismatches < 10; ++unit) {
      if (got[unit] != table[unit] || platform::NarrowUnitTo1251(unit) != table[unit]) {
        ADD_FAILURE() << Hex(unit) << ": narrowed to " << int{got[unit]} << ", table "
                      << int{table[unit]};
        ++mismatches;
      }
    }
  });
}

// Runs of ASCII and of U+0410-U+044F are narrowed many units a step: units of every other
// kind must keep their own bytes wherever they fall in such a run, whatever its length, at
// every step level.
TEST(Narrowing1251, MixedRunsGiveTheBytesOfEachUnit) {
  const std::u16string kinds =
      u"a<\u0410\u044F\u0401\u00AB\u2116\u2190\u040F\u0450\u007F"
      u"\u0080\u03FF\u0460\uFFFF" +
      std::u16string(1, char16_t(0xD83D));
  // Long enough for two of the widest steps and a part of a third.
  std::u16string text;
  while (text.size() < 140) text += u"\u041F\u0440\u0438\u0432\u0435\u0442, world! ";
  ForEachStepLevel([&] {
    for (const char16_t odd : kinds) {
      for (size_t length = 1; length <= text.size(); ++length) {
        for (size_t at = 0; at < length; ++at) {
          std::u16string units = text.substr(0, length);
          units[at] = odd;
          std::vector<unsigned char> expected;
          for (const char16_t unit : units) expected.push_back(platform::NarrowUnitTo1251(unit));
          EXPECT_EQ(NarrowOnHost(units), expected) << Hex(odd) << " at " << at << " of " << length;
        }
      }
    }
  });
}

// The table the program narrows by, made from the host's answers.
std::string NarrowedByProgram(const std::u16string& units) {
  std::string bytes;
  for (const char16_t unit : units) bytes += static_cast<char>(NarrowingTable()[unit]);
  return bytes;
}

TEST(Narrowing1251, KnownUnits) {
  struct TRow {
    std::u16string units;
    std::string bytes;
    const char* reason;
  };
  const TRow rows[] = {
      {u"A<>&\"'", "A<>&\"'", "ASCII stays, markup characters too"},
      {u"\u0410\u044F\u0401\u0451", "\xC0\xFF\xA8\xB8", "Cyrillic letters"},
      {u"\u20AC\u2116\u00A0\u0098", "\x88\xB9\xA0\x98", "euro, numero, no-break space, C1 98"},
      {u"\u00E9\u0100\uFF21\uFF5A", "eAAz", "best fit: accents dropped, fullwidth to ASCII"},
      {u"\u2190\u25C4\uFF1C", "???", "markup look-alikes of <, which Windows gives as <"},
      {u"\u2192\u25BA\u2642\uFF1E", "????", "markup look-alikes of >"},
      {u"\uFF06\uFF02\uFF07", "???", "markup look-alikes of & \" '"},
      {u"\u3042\uFFFD", "??", "no substitute"},
      {u"\U0001F600A", "??A", "a surrogate pair gives one byte per unit"},
      {u"\xDC00\xD800", "??", "unpaired surrogates"},
  };
  platform::TFailure failure;
  ASSERT_TRUE(MakeNarrowing(failure));
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.reason);
    EXPECT_EQ(NarrowedByProgram(row.units), row.bytes);
  }
  // The host answers as Windows does; the guard is the program's.
  const std::vector<unsigned char> lookAlikes = NarrowOnHost(u"\u2190\uFF1E\uFF06\uFF02\uFF07");
  EXPECT_EQ(std::string(lookAlikes.begin(), lookAlikes.end()), "<>&\"'");
}

// With the decoder's rule that no unit below 0x80 comes from two or more bytes, this keeps
// markup and control bytes in the output to the input's own single bytes.
TEST(Narrowing1251, OnlyMarkupAndControlCharactersThemselvesGiveTheirBytes) {
  for (unsigned unit = 0; unit < 0x10000; ++unit) {
    const unsigned char byte = NarrowingTable()[unit];
    const bool markup = byte == '<' || byte == '>' || byte == '&' || byte == '"' || byte == '\'';
    if (markup || byte < 0x20 || byte == 0x7F) {
      EXPECT_EQ(unit, byte) << Hex(unit);
    }
  }
}

}  // namespace
