// vandrel: tests of the command-line words, raw and ready-split.
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/conversion.h"
#include "platform/platform_double.h"

namespace {

using Words = std::vector<std::string>;

const char* StepOneByte(const char* p) {
  return *p != 0 ? p + 1 : p;
}

// A code page where bytes 81-9F lead a two-byte character, as in Shift-JIS.
const char* StepDoubleByte(const char* p) {
  const auto lead = static_cast<unsigned char>(*p);
  if (lead == 0) return p;
  if (lead >= 0x81 && lead <= 0x9F && p[1] != 0) return p + 2;
  return p + 1;
}

Words Split(const std::string& line, TCharStep step = StepOneByte) {
  Words words;
  const char* p = line.c_str();
  for (std::string word = TakeCommandWord(p, step); !word.empty(); word = TakeCommandWord(p, step))
    words.push_back(word);
  return words;
}

struct TSplitCase {
  const char* reason;
  std::string line;
  Words words;  // word 0 included
};

TEST(TakeCommandWord, SplitsLikeTheWindowsCommandLine) {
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

TEST(TakeCommandWord, TakesADoubleByteCharacterWhole) {
  // The trail byte 0x20 (or 0x22) of a double-byte character is neither a separator nor a
  // quote.
  EXPECT_EQ(Split("v a\x81 b \x81\"c", StepDoubleByte), (Words{"v", "a\x81 b", "\x81\"c"}));
  EXPECT_EQ(Split("v a\x81 b", StepOneByte), (Words{"v", "a\x81", "b"}));
}

TEST(TakeCommandWord, StopsAtTheTerminator) {
  const std::string line("v \"open", 7);
  const char* p = line.c_str();
  TakeCommandWord(p, StepOneByte);
  EXPECT_EQ(TakeCommandWord(p, StepOneByte), "open");
  EXPECT_EQ(p, line.c_str() + line.size());
  EXPECT_EQ(TakeCommandWord(p, StepOneByte), "");
  EXPECT_EQ(p, line.c_str() + line.size());
}

TEST(CommandWord, ComesFromTheRawLineWhereTheHostHasOne) {
  platform::TPlatformDouble host;
  host.commandLine = "\"C:\\Program Files\\v.exe\" \"\" in.xml \"out file.xml\"";
  host.moduleFileName = "C:\\Program Files\\v.exe";
  EXPECT_EQ(CommandWordCount(), 2);
  EXPECT_EQ(CommandWord(0), "C:\\Program Files\\v.exe");
  EXPECT_EQ(CommandWord(1), "in.xml");
  EXPECT_EQ(CommandWord(2), "out file.xml");
  EXPECT_EQ(CommandWord(3), "");
  EXPECT_EQ(CommandWord(-1), "");
}

TEST(CommandWord, SkipsEmptyWordsWhereTheHostSplitsThem) {
  platform::TPlatformDouble host;
  host.argumentWords = {"", "in.xml", "", "out.xml", ""};
  EXPECT_EQ(CommandWordCount(), 2);
  EXPECT_EQ(CommandWord(1), "in.xml");
  EXPECT_EQ(CommandWord(2), "out.xml");
  EXPECT_EQ(CommandWord(3), "");
}

TEST(CommandWord, WordZeroIsTheProgramsOwnPathCutTo261Bytes) {
  platform::TPlatformDouble host;
  host.argumentWords = {"a"};
  host.moduleFileName = std::string(300, 'p');
  EXPECT_EQ(CommandWord(0), std::string(261, 'p'));
}

}  // namespace
