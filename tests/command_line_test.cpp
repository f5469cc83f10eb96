// vandrel: tests of the command-line words, raw and ready-split.
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/conversion.h"
#include "platform/platform_double.h"

namespace {

using Words = std::vector<std::string>;

// Gathers the words of a line by calling TakeCommandWord until it gives an empty one; each call
// moves p on past the word it took. The loop may treat an empty word as the end only because empty
// quoted pairs are skipped, not returned: in v "" in.xml the second call already gives in.xml.
Words Split(const std::string& line) {
  Words words;
  const char* p = line.c_str();
  for (std::string word = TakeCommandWord(p); !word.empty(); word = TakeCommandWord(p))
    words.push_back(word);
  return words;
}

struct TSplitCase {
  const char* reason;
  std::string line;
  Words words;  // word 0 included
};

TEST(TakeCommandWord, SplitsLikeTheWindowsCommandLine) {
  // Separators here are bytes up to 0x20 outside quotes. The rows with bytes such as 0xCF and 0xFF
  // guard against a signed char comparison, which would see them as negative and split there. A
  // backslash is an ordinary byte, so in "C:\dir\" the second quote closes the section and the
  // word keeps its last backslash.
  const std::vector<TSplitCase> cases = {
      {"plain words", "vandrel.exe in.xml out.xml", {"vandrel.exe", "in.xml", "out.xml"}},
      {"runs of blanks", "  vandrel   in.xml  out.xml  ", {"vandrel", "in.xml", "out.xml"}},
      {"tab and other control bytes separate",
       "v\tin.xml\x01out.xml\x1f",
       {"v", "in.xml", "out.xml"}},
      {"empty pair before the words is skipped",
       "v \"\" in.xml out.xml",
       {"v", "in.xml", "out.xml"}},
      {"empty pair between the words is skipped",
       "v in.xml \"\" out.xml",
       {"v", "in.xml", "out.xml"}},
      {"empty pair after the words is skipped",
       "v in.xml out.xml \"\"",
       {"v", "in.xml", "out.xml"}},
      {"several empty pairs", "v \"\"\"\" in.xml", {"v", "in.xml"}},
      {"quoted path with blanks",
       "v \"C:\\My Files\\in.xml\" out.xml",
       {"v", "C:\\My Files\\in.xml", "out.xml"}},
      {"quotes around part of a word",
       "v C:\\\"My Files\"\\in.xml out.xml",
       {"v", "C:\\My Files\\in.xml", "out.xml"}},
      {"backslash does not protect a quote",
       "v \"C:\\dir\\\" out.xml",
       {"v", "C:\\dir\\", "out.xml"}},
      {"unclosed quote takes the rest of the line",
       "v \"in file.xml out.xml",
       {"v", "in file.xml out.xml"}},
      {"two quotes inside a word add nothing", "v a\"\"b", {"v", "ab"}},
      {"several sections in one word", "v \"a b\"c\"d e\"", {"v", "a bcd e"}},
      {"high bytes are ordinary characters",
       "v \xCF\xF0\xE8.xml \xFF",
       {"v", "\xCF\xF0\xE8.xml", "\xFF"}},
      {"quoted program path",
       "\"C:\\Program Files\\vandrel.exe\" a b",
       {"C:\\Program Files\\vandrel.exe", "a", "b"}},
      {"only blanks", "   ", {}},
      {"empty line", "", {}},
  };
  for (const TSplitCase& row : cases) {
    SCOPED_TRACE(row.reason);
    EXPECT_EQ(Split(row.line), row.words);
  }
}

// The words come in UTF-8: no byte of a multi-byte character is a separator or a quote, so
// a character that only looks like one (the fullwidth quote U+FF02, an ideographic space)
// is part of its word.
TEST(TakeCommandWord, TakesUtf8CharactersAsTheyStand) {
  // U+FF02 is EF BC 82 and U+3000 is E3 80 80 in UTF-8, all bytes above 0x7F, so neither can match
  // the ASCII quote 0x22 or a blank. The fullwidth row therefore splits at its ASCII blank, into
  // two words.
  const std::vector<TSplitCase> cases = {
      {"Cyrillic and a No sign",
       "v \"Счёт-фактура №1042.xml\" out.xml",
       {"v", "Счёт-фактура №1042.xml", "out.xml"}},
      {"CJK, whose bytes a double-byte code page would read as leads",
       "v 請求書.xml 出力.xml",
       {"v", "請求書.xml", "出力.xml"}},
      {"a fullwidth quote opens no section", "v ＂a b＂ c", {"v", "＂a", "b＂", "c"}},
      {"an ideographic space separates nothing", "v a　b c", {"v", "a　b", "c"}},
      {"a character above U+FFFF", "v 😀.xml o", {"v", "😀.xml", "o"}},
  };
  for (const TSplitCase& row : cases) {
    SCOPED_TRACE(row.reason);
    EXPECT_EQ(Split(row.line), row.words);
  }
}

TEST(TakeCommandWord, StopsAtTheTerminator) {
  // The 7 bytes are v, a blank, the quote and open. The quote never closes, so only the
  // terminating zero can end the second word.
  const std::string line("v \"open", 7);
  const char* p = line.c_str();
  TakeCommandWord(p);
  EXPECT_EQ(TakeCommandWord(p), "open");
  EXPECT_EQ(p, line.c_str() + line.size());
  // At the terminator a further call gives an empty word and leaves p in place, so a caller may
  // repeat it without running past the line.
  EXPECT_EQ(TakeCommandWord(p), "");
  EXPECT_EQ(p, line.c_str() + line.size());
}

TEST(CommandWord, ComesFromTheRawLineWhereTheHostHasOne) {
  platform::TPlatformDouble host;
  // Four pieces, of which two count: the program's path is left out and the empty pair is skipped,
  // so numbering starts at 1 with in.xml.
  host.commandLine = "\"C:\\Program Files\\v.exe\" \"\" in.xml \"out file.xml\"";
  EXPECT_EQ(CommandWordCount(), 2);
  EXPECT_EQ(CommandWord(0), "") << "the program's own word is no word of the run's";
  EXPECT_EQ(CommandWord(1), "in.xml");
  EXPECT_EQ(CommandWord(2), "out file.xml");
  // An index outside 1 to the count gives an empty word, not a failure.
  EXPECT_EQ(CommandWord(3), "");
  EXPECT_EQ(CommandWord(-1), "");
}

TEST(CommandWord, SkipsEmptyWordsWhereTheHostSplitsThem) {
  platform::TPlatformDouble host;
  // This list holds no program word, so in.xml is word 1 here too, once the empty entry before it
  // is skipped.
  host.argumentWords = {"", "in.xml", "", "out.xml", ""};
  EXPECT_EQ(CommandWordCount(), 2);
  EXPECT_EQ(CommandWord(1), "in.xml");
  EXPECT_EQ(CommandWord(2), "out.xml");
  EXPECT_EQ(CommandWord(3), "");
}

}  // namespace
