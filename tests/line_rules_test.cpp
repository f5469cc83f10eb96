// vandrel: each step level's own handling of the line rules' bytes, held to LineRuleAt, the
// one statement of those rules.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/codepage_1251.h"
#include "recode/unit_map.h"
#include "steps/steps.h"
#include "tests/step_levels.h"
#include "textio/text_channel.h"

namespace {

// Plain text of count bytes and what it recodes to: ASCII, or Cyrillic letters (an ASCII
// letter first where count is odd), which the wide steps' windows take by other means.
struct TFill {
  const char* name;
  std::string bytes;
  std::string out;
};

TFill Fill(bool cyrillic, size_t count) {
  if (!cyrillic) return {"ASCII", std::string(count, 'x'), std::string(count, 'x')};
  TFill fill{"Cyrillic", std::string(count % 2, 'x'), std::string(count % 2, 'x')};
  for (size_t k = 0; k < count / 2; ++k) {
    fill.bytes += k % 2 == 0 ? "\xD0\xAF" : "\xD1\x8F";  // Я я
    fill.out += k % 2 == 0 ? '\xDF' : '\xFF';
  }
  return fill;
}

struct TRuleCase {
  const char* reason;
  std::string bytes;
  bool last;  // the bytes at hand end with the case
};

const std::vector<TRuleCase> RuleCases = {
    {"an LF", "\n", false},
    {"a CR LF", "\r\n", false},
    {"a lone CR before a letter", "\ra", false},
    {"a CR before a CR LF", "\r\r\n", false},
    {"a CR before a 26", "\r\x1A", false},
    {"a 26", "\x1A", false},
    {"a 26 before an LF", "\x1A\n", false},
    {"an LF as the last byte", "\n", true},
    {"a CR LF as the last bytes", "\r\n", true},
    {"a CR as the last byte", "\r", true},
    {"a 26 as the last byte", "\x1A", true},
};

// Text after the case: whole windows of every level, and nothing the rules act on.
const std::string Tail(70, 'z');

// What a step did from the bytes' start: where it stopped, what it wrote, its line ends.
struct TStepRun {
  size_t p = 0;
  std::string out;
  TLineEnds lines;
};

TStepRun RecodeRun(const std::string& bytes, bool withLines) {
  // The bytes' own size, so that a read past them is caught under AddressSanitizer.
  std::unique_ptr<unsigned char[]> input(new unsigned char[bytes.size()]);
  std::memcpy(input.get(), bytes.data(), bytes.size());
  std::vector<char> dest(2 * bytes.size() + StepByteSlack);
  TStepRun run;
  size_t n = 0;
  Steps->recodeRun(input.get(), bytes.size(), run.p, dest.data(), n, platform::NarrowingTable1251(),
                   UnitMap().exact, withLines ? &run.lines : nullptr);
  run.out.assign(dest.data(), n);
  return run;
}

// Each rule's bytes at every offset of the first 128 bytes, after ASCII and Cyrillic text:
// every level's run of ordinary bytes stops at the first rule's byte, and its recoding takes
// there the line end that LineRuleAt says ends the line in both modes, written as every line
// end is, and stops before every other (a lone CR, dropped or ending the line by the mode, a
// 26, a CR whose next byte is not at hand), which are the channel's to follow.
TEST(LineRules, EveryStepLevelFollowsLineRuleAtAtEveryOffset) {
  ForEachStepLevel([] {
    for (const TRuleCase& row : RuleCases) {
      SCOPED_TRACE(row.reason);
      for (const bool cyrillic : {false, true}) {
        for (size_t at = 0; at < 128; ++at) {
          const TFill fill = Fill(cyrillic, at);
          SCOPED_TRACE(std::string(fill.name) + " before, at " + std::to_string(at));
          const std::string bytes = fill.bytes + row.bytes + (row.last ? "" : Tail);
          const uint32_t size = static_cast<uint32_t>(bytes.size());
          const TLineRule rule = LineRuleAt(bytes.data(), at, bytes.size(), lmDropLoneCr);
          // The steps know no mode: what they take must end a line alike in both.
          const TLineRule xmlRule = LineRuleAt(bytes.data(), at, bytes.size(), lmLoneCrEnds);
          if (rule != xmlRule) {
            EXPECT_EQ(rule, lrCrDropped);
            EXPECT_EQ(xmlRule, lrCrEnds);
          }

          EXPECT_EQ(Steps->ordinaryRunLength(bytes.data(), size), at);
          EXPECT_EQ(Steps->ordinaryRunLength(bytes.data(), static_cast<uint32_t>(at)), at);

          const TStepRun plain = RecodeRun(bytes, false);
          EXPECT_EQ(plain.p, at) << "without lines, every rule's byte is the caller's";
          EXPECT_EQ(plain.out, fill.out);

          const TStepRun run = RecodeRun(bytes, true);
          const uint32_t endLength = rule == xmlRule ? LineEndLength(rule) : 0;
          if (endLength == 0) {
            EXPECT_EQ(run.p, at) << "rule " << static_cast<int>(rule) << " is the caller's";
            EXPECT_EQ(run.out, fill.out);
            EXPECT_EQ(run.lines.count, 0u);
            continue;
          }
          EXPECT_EQ(run.lines.count, 1u);
          EXPECT_EQ(run.lines.bytesAfter, at + endLength);
          EXPECT_EQ(run.lines.destAfter, fill.out.size() + WrittenLineEnd.size());
          const std::string after = bytes.substr(at + endLength);
          EXPECT_EQ(run.out, fill.out + std::string(WrittenLineEnd) + after);
          EXPECT_EQ(run.p, bytes.size()) << "the plain text after the line end";
        }
      }
    }
  });
}

}  // namespace
