// vandrel: tests of the recoding step that takes many plain lines at once, held to the model
// of tests/plain_lines_reference.h and to the portable level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/codepage_1251.h"
#include "recode/recode.h"
#include "recode/unit_map.h"
#include "steps/steps.h"
#include "tests/plain_lines_reference.h"
#include "tests/step_levels.h"

namespace {

std::string Hex(const std::string& bytes);

}  // namespace

void PrintTo(const TPlainLines& taken, std::ostream* os) {
  *os << taken.count << " lines, " << taken.bytesAfter << " bytes, out: " << Hex(taken.out);
}

namespace {

const unsigned char* Table() {
  return platform::NarrowingTable1251();
}

std::string Hex(const std::string& bytes) {
  std::string text;
  for (const char byte : bytes) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X ", static_cast<unsigned char>(byte));
    text += hex;
  }
  return text;
}

// Bytes around a destination that the step must leave as they are.
constexpr size_t Guard = 64;
constexpr char Sentinel = '\xEE';

bool Untouched(const char* from, size_t count) {
  for (size_t k = 0; k < count; ++k)
    if (from[k] != Sentinel) return false;
  return true;
}

// RecodePlainLines at the level in use, from storage of the bytes' own size (a read past
// them is caught under AddressSanitizer) into exactly the room it is promised, 2 * count
// and the slack, between guards.
TPlainLines StepPlainLines(const std::string& bytes) {
  std::unique_ptr<char[]> input(new char[bytes.size()]);
  std::memcpy(input.get(), bytes.data(), bytes.size());
  const size_t room = 2 * bytes.size() + RecodeSlack;
  std::vector<char> dest(Guard + room + Guard, Sentinel);
  TLineEnds lines;
  lines.count = 99;  // what it held before must not count
  RecodePlainLines(input.get(), bytes.size(), dest.data() + Guard, Table(), lines);
  EXPECT_TRUE(Untouched(dest.data(), Guard)) << "written before dest";
  EXPECT_TRUE(Untouched(dest.data() + Guard + room, Guard)) << "written past the room";
  EXPECT_LE(lines.bytesAfter, bytes.size());
  EXPECT_LE(lines.destAfter, 2 * bytes.size());
  TPlainLines taken{lines.count, lines.bytesAfter, ""};
  if (lines.destAfter <= room) taken.out.assign(dest.data() + Guard, lines.destAfter);
  return taken;
}

// The step called as the recoding calls it, from bytes[from] on with n already written,
// into exactly the room its contract names, between guards.
TPlainRun StepRun(const std::string& bytes, size_t from, size_t n0) {
  std::unique_ptr<unsigned char[]> input(new unsigned char[bytes.size()]);
  std::memcpy(input.get(), bytes.data(), bytes.size());
  const size_t room = n0 + 2 * (bytes.size() - from) + StepByteSlack;
  std::vector<char> dest(Guard + room + Guard, Sentinel);
  char* const base = dest.data() + Guard;
  size_t p = from;
  size_t n = n0;
  TLineEnds lines;
  Steps->recodeRun(input.get(), bytes.size(), p, base, n, Table(), UnitMap().exact, &lines);
  EXPECT_TRUE(Untouched(dest.data(), Guard + n0)) << "written before dest[n]";
  EXPECT_TRUE(Untouched(base + room, Guard)) << "written past the room";
  TPlainRun run;
  run.p = p;
  if (n >= n0 && n <= room) run.out.assign(base + n0, n - n0);
  run.lines.count = lines.count;
  run.lines.bytesAfter = lines.bytesAfter;
  if (lines.destAfter >= n0 && lines.destAfter <= room)
    run.lines.out.assign(base + n0, lines.destAfter - n0);
  return run;
}

// All that must hold for bytes at the level in use: the step's lines are the reference's,
// and its plain run stops where the contract says with the bytes it says.
::testing::AssertionResult TakesWhatTheContractSays(const std::string& bytes, size_t from = 0) {
  std::string fault;
  const TPlainLines expected = ReferencePlainLines(bytes, Table(), fault);
  if (!fault.empty())
    return ::testing::AssertionFailure() << "input " << Hex(bytes) << ": " << fault;
  const TPlainLines taken = StepPlainLines(bytes);
  if (!(taken == expected))
    return ::testing::AssertionFailure()
           << "input " << Hex(bytes) << "\n  took " << testing::PrintToString(taken) << "\n  must "
           << testing::PrintToString(expected);
  const TPlainRun want = ReferencePlainRun(bytes, from, Table());
  const TPlainRun got = StepRun(bytes, from, from % 5);
  if (got.p != want.p || got.out != want.out || !(got.lines == want.lines))
    return ::testing::AssertionFailure()
           << "input " << Hex(bytes) << " from " << from << "\n  ran to " << got.p << ", out "
           << Hex(got.out) << ", lines " << testing::PrintToString(got.lines) << "\n  must "
           << want.p << ", out " << Hex(want.out) << ", lines "
           << testing::PrintToString(want.lines);
  return ::testing::AssertionSuccess();
}

// Bytes and what they become, built from pieces.
struct TText {
  std::string bytes;
  std::string out;
  uint64_t lines = 0;  // the LFs among the bytes
  TText& operator+=(const TText& more) {
    bytes += more.bytes;
    out += more.out;
    lines += more.lines;
    return *this;
  }
};

// The bytes before the case, o of them: whole lines, then the start of the line that holds
// the case.
struct TFiller {
  const char* name;
  TText (*make)(size_t o, TText& partial);
};

TText Letters(size_t count) {
  return {std::string(count, 'x'), std::string(count, 'x'), 0};
}

const TFiller Fillers[] = {
    {"ASCII",
     [](size_t o, TText& partial) {
       partial = Letters(o);
       return TText{};
     }},
    {"Cyrillic",
     [](size_t o, TText& partial) {
       // П р и в е т, two bytes each: one letter of ASCII first where o is odd.
       static const char* const letters[] = {"\xD0\x9F", "\xD1\x80", "\xD0\xB8",
                                             "\xD0\xB2", "\xD0\xB5", "\xD1\x82"};
       static const char outs[] = "\xCF\xF0\xE8\xE2\xE5\xF2";
       partial = Letters(o % 2);
       for (size_t k = 0; k < o / 2; ++k)
         partial += TText{letters[k % 6], std::string(1, outs[k % 6])};
       return TText{};
     }},
    {"three-byte dashes",
     [](size_t o, TText& partial) {
       partial = Letters(o % 3);
       for (size_t k = 0; k < o / 3; ++k) partial += {"\xE2\x80\x94", "\x97"};
       return TText{};
     }},
    {"short lines",
     [](size_t o, TText& partial) {
       TText whole;
       for (size_t k = 0; k < o / 3; ++k) whole += TText{"ab\n", "ab\r\n", 1};
       partial = Letters(o % 3);
       return whole;
     }},
    {"short CR LF lines",
     [](size_t o, TText& partial) {
       TText whole;
       for (size_t k = 0; k < o / 4; ++k) whole += TText{"\xD0\xAF\r\n", "\xDF\r\n", 1};
       partial = Letters(o % 4);
       return whole;
     }},
};

// A case placed at an offset of the bytes given: whether the step takes the line that holds
// it, and what it becomes there.
struct TPlainCase {
  const char* reason;
  std::string bytes;
  bool taken;
  std::string out;    // when taken
  bool last = false;  // the case ends the bytes
};

std::string Repeat(const std::string& piece, size_t times) {
  std::string text;
  for (size_t k = 0; k < times; ++k) text += piece;
  return text;
}

const std::vector<TPlainCase> PlainCases = {
    {"an LF ends the line", "\n", true, "\r\n"},
    {"a CR LF ends the line", "\r\n", true, "\r\n"},
    {"a lone CR is the line rules'", "\r", false, ""},
    {"a 26 is the line rules'", "\x1A", false, ""},
    {"a CR before a CR LF is a lone CR", "\r\r\n", false, ""},
    {"an LF as the last byte", "\n", true, "\r\n", true},
    {"a CR LF as the last bytes", "\r\n", true, "\r\n", true},
    {"a CR as the last byte: its next byte is not seen", "\r", false, "", true},
    {"a 26 as the last byte", "\x1A", false, "", true},
    {"a letter as the last byte: the line is cut", "q", false, "", true},
    {"many LFs in one window", Repeat("\n", 70), true, Repeat("\r\n", 70)},
    {"many CR LFs in one window", Repeat("\r\n", 40), true, Repeat("\r\n", 40)},
    {"LFs and CR LFs mixed", "\n\r\n\n\n\r\n\r\n\n", true, Repeat("\r\n", 7)},
    {"short lines, one letter each", Repeat("\xD1\x8F\n", 30), true, Repeat("\xFF\r\n", 30)},
    {"tab, zero and DEL are plain", std::string("\t\0\x7F\x1F", 4), true,
     std::string("\t\0\x7F\x1F", 4)},
    {"Cyrillic capital Ya", "\xD0\xAF", true, "\xDF"},
    {"Cyrillic small io", "\xD1\x91", true, "\xB8"},
    {"Cyrillic capital Io", "\xD0\x81", true, "\xA8"},
    {"Ukrainian ie", "\xD1\x94", true, "\xBA"},
    {"guillemets", "\xC2\xAB\xC2\xBB", true, "\xAB\xBB"},
    {"U+0098 keeps its byte", "\xC2\x98", true, "\x98"},
    {"numero sign", "\xE2\x84\x96", true, "\xB9"},
    {"trade mark before a letter of no looked-up range (a bullet, were its middle byte 80)",
     "\xE2\x84\xA2\xD2\x90", true, "\x99\xA5"},
    {"em dash and low and high quotes", "\xE2\x80\x94\xE2\x80\x9E\xE2\x80\x9C", true,
     "\x97\x84\x93"},
    {"euro sign", "\xE2\x82\xAC", true, "\x88"},
    {"trade mark, among the letterlike signs", "\xE2\x84\xA2", true, "\x99"},
    {"ellipsis and per mille, among the punctuation", "\xE2\x80\xA6\xE2\x80\xB0", true, "\x85\x89"},
    {"no-break space and soft hyphen", "\xC2\xA0\xC2\xAD", true, "\xA0\xAD"},
    {"U+0080 has no form", "\xC2\x80", false, ""},
    {"a zero-width space has no form", "\xE2\x80\x8B", false, ""},
    {"degree Celsius has no form", "\xE2\x84\x83", false, ""},
    {"U+0460 has no form", "\xD1\xA0", false, ""},
    {"U+0400 has no form", "\xD0\x80", false, ""},
    {"a Cyrillic letter without a form (U+040D)", "\xD0\x8D", false, ""},
    {"U+4E00 has no form", "\xE4\xB8\x80", false, ""},
    {"a check mark has no form", "\xE2\x9C\x93", false, ""},
    {"a minus-or-plus sign has no form, though its last byte is a dash's", "\xE2\x88\x93", false,
     ""},
    {"a swung dash has no form, though it differs from a dash by one bit of its middle byte",
     "\xE2\x81\x93", false, ""},
    {"a third has no form, though it differs from the letterlike signs by one bit", "\xE2\x85\x93",
     false, ""},
    {"e acute has only a look-alike", "\xC3\xA9", false, ""},
    {"a mark in the middle is U+FEFF, without a form", "\xEF\xBB\xBF", false, ""},
    {"a surrogate in three bytes", "\xED\xA0\x80", false, ""},
    {"a four-byte character", "\xF0\x9F\x98\x80", false, ""},
    {"E0 82 98 decodes to U+0098, but the step leaves E0", "\xE0\x82\x98", false, ""},
    {"90 90 decodes to U+0410, but the step leaves a continuation lead", "\x90\x90", false, ""},
    {"a lead before an LF", "\xD0\n", false, ""},
    {"a three-byte lead before a letter", "\xE4H", false, ""},
    {"a three-byte lead and one continuation before a letter", "\xE4\xB8H", false, ""},
    {"a lead before a run of ASCII", "\xD0" + std::string(40, 'a'), false, ""},
    {"a sign's lead before a run of ASCII", "\xC2" + std::string(40, 'a'), false, ""},
    {"a lead of no looked-up range before a run of ASCII", "\xC3" + std::string(40, 'a'), false,
     ""},
    {"a three-byte lead and one continuation before a run of ASCII",
     "\xE2\x84" + std::string(40, 'a'), false, ""},
    {"C0 before a run of ASCII", "\xC0" + std::string(40, 'a'), false, ""},
    {"a three-byte lead and one continuation before a CR LF", "\xE2\x84\r\n", false, ""},
    {"a lone continuation", "\x80", false, ""},
    {"an overlong slash", "\xC0\xAF", false, ""},
    {"F8 leads three bytes", "\xF8\x80\x80", false, ""},
    {"a lead cut by the end", "\xD0", false, "", true},
    {"a three-byte sequence cut by the end", "\xE2\x84", false, "", true},
};

// Each case at the offsets where the steps' windows begin and end, after each kind of
// text, with and without a last line lacking its LF after it.
TEST(RecodePlainLines, TakesTheLinesBeforeTheFirstThatNeedsMore) {
  const size_t offsets[] = {0, 1, 2, 30, 31, 32, 33, 62, 63, 64, 65, 66, 126, 127, 128, 129};
  // After the case: more lines; a line cut by the end; a long line, so that the windows
  // after the case are whole ones too.
  const TText tails[] = {
      {"z\nmore\n", "z\r\nmore\r\n", 2},
      {"z\nmore", "z\r\n", 1},
      {"z" + Repeat("\xD1\x8F", 70) + "\n", "z" + Repeat("\xFF", 70) + "\r\n", 1}};
  ForEachStepLevel([&] {
    for (const TPlainCase& row : PlainCases) {
      SCOPED_TRACE(row.reason);
      const uint64_t caseLines =
          static_cast<uint64_t>(std::count(row.bytes.begin(), row.bytes.end(), '\n'));
      for (const TFiller& filler : Fillers) {
        for (const size_t o : offsets) {
          for (const TText& tail : tails) {
            SCOPED_TRACE(std::string(filler.name) + " before, at " + std::to_string(o) + ", then " +
                         Hex(tail.bytes.substr(0, 8)));
            TText partial;
            const TText whole = filler.make(o, partial);
            ASSERT_EQ(whole.bytes.size() + partial.bytes.size(), o);
            const std::string input =
                whole.bytes + partial.bytes + row.bytes + (row.last ? "" : tail.bytes);
            TPlainLines expected{whole.lines, whole.bytes.size(), whole.out};
            if (row.taken) {
              expected.count += caseLines + (row.last ? 0 : tail.lines);
              expected.bytesAfter = input.rfind('\n') + 1;
              expected.out += partial.out + row.out + (row.last ? "" : tail.out);
            }
            EXPECT_EQ(StepPlainLines(input), expected) << Hex(input);
            EXPECT_TRUE(TakesWhatTheContractSays(input));
            if (row.last) break;
          }
        }
      }
    }
  });
}

// Pieces of text, most of them plain, for the mixtures below.
const std::vector<std::string> PlainPieces = {
    // ASCII, control bytes that no rule acts on, long runs
    "a", "xyz", " <a b=\"c\"/> ", std::string(31, 'q'), std::string(64, 'w'), "\t",
    std::string(1, '\0'),
    // Cyrillic, by the step's arithmetic and by its table
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xD0\xAF", "\xD1\x8F", "\xD1\x91",
    "\xD0\x81", "\xD0\x8E", "\xD1\x9E", Repeat("\xD1\x8F", 20),
    // signs of two and three bytes that have a form: « » U+0098 № — „ “ € ™ no-break space …
    "\xC2\xAB", "\xC2\xBB", "\xC2\x98", "\xE2\x84\x96", "\xE2\x80\x94", "\xE2\x80\x9E",
    "\xE2\x80\x9C", "\xE2\x82\xAC", "\xE2\x84\xA2", "\xC2\xA0", "\xE2\x80\xA6",
    Repeat("\xE2\x80\x94", 12)};
const std::vector<std::string> LineEnds = {"\n", "\n", "\r\n", "\n\n\n\n\n", "\r\n\r\n\n"};
const std::vector<std::string> OtherPieces = {
    // the line rules' bytes
    "\r", "\x1A", "\r\r\n",
    // characters without a form: Ѝ é 中 ✓ U+FEFF, a surrogate, U+0080, U+FFFF, a zero-width
    // space, ℃, U+0460, U+0400, an emoji
    "\xD0\x8D", "\xC3\xA9", "\xE4\xB8\x80", "\xE2\x9C\x93", "\xEF\xBB\xBF", "\xED\xA0\x80",
    "\xC2\x80", "\xEF\xBF\xBF", "\xE2\x80\x8B", "\xE2\x84\x83", "\xD1\xA0", "\xD0\x80",
    "\xF0\x9F\x98\x80",
    // forms that only the one-sequence step reads, and malformed bytes
    "\xE0\x82\x98", "\x90\x90", "\xD0", "\x80", "\xC0\xAF", "\xE2\x84", "\xF8\x80\x80"};

// A mixture of up to length bytes, mostly plain lines, with a piece of another kind now and
// then (rarely or often, by rarity).
std::string Mixture(std::mt19937& random, size_t length, unsigned rarity) {
  std::string bytes;
  while (bytes.size() < length) {
    const unsigned pick = random() % 100;
    const auto from = [&](const std::vector<std::string>& pieces) {
      return pieces[random() % pieces.size()];
    };
    if (pick < rarity)
      bytes += from(OtherPieces);
    else if (pick < rarity + 25)
      bytes += from(LineEnds);
    else
      bytes += from(PlainPieces);
  }
  bytes.resize(length);
  return bytes;
}

// Mixtures at many lengths, cut at many places, the step started at many offsets: at every
// level the lines and the run are the contract's, and the lines the portable level's.
TEST(RecodePlainLines, TakesWhatTheContractSaysInMixtures) {
  std::mt19937 random(20261215);
  std::vector<std::string> inputs;
  for (unsigned rarity : {0u, 1u, 3u, 10u}) {
    for (size_t length = 0; length <= 300; length += (length < 140 ? 1 : 7)) {
      for (int k = 0; k < 3; ++k) inputs.push_back(Mixture(random, length, rarity));
    }
  }
  for (int k = 0; k < 40; ++k) inputs.push_back(Mixture(random, 2000 + random() % 3000, 0));
  for (int k = 0; k < 40; ++k) inputs.push_back(Mixture(random, 2000 + random() % 3000, 1));
  std::vector<TPlainLines> portable;
  ASSERT_TRUE(UseStepLevel(slPortable));
  for (const std::string& input : inputs) portable.push_back(StepPlainLines(input));
  UseStepLevel(BestStepLevel());
  ForEachStepLevel([&] {
    std::mt19937 cuts(7);
    int failures = 0;
    for (size_t i = 0; i < inputs.size() && failures < 3; ++i) {
      const std::string& input = inputs[i];
      const TPlainLines taken = StepPlainLines(input);
      if (!(taken == portable[i])) {
        ++failures;
        ADD_FAILURE() << "not the portable level's lines for " << Hex(input) << "\n  took "
                      << testing::PrintToString(taken) << "\n  portable "
                      << testing::PrintToString(portable[i]);
      }
      ::testing::AssertionResult held = TakesWhatTheContractSays(input);
      for (int k = 0; k < 3 && held && !input.empty(); ++k) {
        const size_t from = cuts() % input.size();
        const size_t to = from + cuts() % (input.size() - from + 1);
        held = TakesWhatTheContractSays(input.substr(0, to), std::min(from, to));
        if (held) held = TakesWhatTheContractSays(input.substr(from, to - from));
      }
      if (!held) {
        ++failures;
        ADD_FAILURE() << held.message();
      }
    }
  });
}

// The step started after bytes that would lead continuations, as where the one-sequence
// step hands back: nothing before its start leads anything, neither at the start nor after
// a control byte or a line end taken there, with the windows after it whole ones.
TEST(RecodePlainLines, LooksAtNothingBeforeWhereItStarts) {
  const std::string leads[] = {"\xD0", "\xD1", "\xE2", "\xE2\x84"};
  const std::string starts[] = {"\x80",   "\x80\x80", "\x96",       "\n\x80",
                                "\t\x80", "\r\n\x80", "\n\x84\x96", "\t\x90\n"};
  ForEachStepLevel([&] {
    for (const std::string& lead : leads) {
      for (const std::string& start : starts) {
        for (const size_t o : {0, 1, 15, 16, 31, 63}) {
          const std::string before = std::string(o, 'x') + lead;
          const std::string input = before + start + std::string(70, 'y') + "\n";
          EXPECT_TRUE(TakesWhatTheContractSays(input, before.size()));
        }
      }
    }
  });
}

// Every sequence of two and three bytes of 80-FF as a line of its own (of the leads F0-FF,
// which the step never takes, F0 and FF alone), after lines and text that put it at each
// place of the steps' windows: the line is taken exactly where the contract takes it, and
// the lines before it always.
TEST(RecodePlainLines, TakesEveryTwoAndThreeByteSequenceByTheContract) {
  std::vector<std::string> sequences;
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int b1 = 0x80; b1 <= 0xBF; ++b1) {
      const std::string two = {static_cast<char>(lead), static_cast<char>(b1)};
      sequences.push_back(two);
      if (lead < 0xE0 || (lead > 0xF0 && lead < 0xFF)) continue;
      for (int b2 = 0x80; b2 <= 0xBF; ++b2) sequences.push_back(two + static_cast<char>(b2));
    }
  }
  ForEachStepLevel([&] {
    int failures = 0;
    for (size_t k = 0; k < sequences.size() && failures < 3; ++k) {
      const std::string before = "a\n" + std::string(k % 67, k % 2 == 0 ? 'x' : '\n');
      const std::string input = before + sequences[k] + "\n\xD0\xAF\r\n";
      const ::testing::AssertionResult held = TakesWhatTheContractSays(input);
      if (!held) {
        ++failures;
        ADD_FAILURE() << held.message();
      }
    }
  });
}

// The widest growth there is: every byte an LF, each written as two. The room is exactly
// 2 * count and the slack, and nothing past it is written.
TEST(RecodePlainLines, WritesOnlyWithinTwiceTheBytesAndTheSlack) {
  ForEachStepLevel([&] {
    for (size_t count = 0; count <= 200; ++count) {
      SCOPED_TRACE(count);
      const std::string lfs(count, '\n');
      EXPECT_EQ(StepPlainLines(lfs), (TPlainLines{count, count, Repeat("\r\n", count)}));
      // Lines and then a character without a form: what is written for bytes past it is
      // not counted, and stays within the room.
      const std::string stopped = lfs + "a\n\xE4\xB8\x80" + lfs;
      EXPECT_EQ(StepPlainLines(stopped),
                (TPlainLines{count + 1, count + 2, Repeat("\r\n", count) + "a\r\n"}));
    }
  });
}

}  // namespace

namespace {

// Lines for the way that replaces: whether RecodePlainLines takes each whole, as RecodeInto
// makes it, when it replaces.
struct TReplacingLine {
  const char* reason;
  std::string text;  // with its line end
  bool taken;
};

const std::vector<TReplacingLine> ReplacingLines = {
    {"plain", "\xD0\x9F\xD1\x80\xD0\xB8 \xC2\xAB\xE2\x80\x94\xC2\xBB\n", true},
    {"a multiplication sign, replaced", "2 \xC3\x97 3 \xD0\xBC\n", true},
    {"replaced early in a long line, whose end comes windows later",
     "\xC3\x97" + Repeat("\xD1\x8F", 70) + "\n", true},
    {"two replaced, and a CR LF", "\xC3\xA9t\xC3\xA9\r\n", true},
    {"U+4E00 and a check mark", "\xE4\xB8\x80\xE2\x9C\x93\n", true},
    {"letters without a form among those the step looks up", "\xD0\x8D\xD1\xA0\xE2\x84\x83\n",
     true},
    {"a four-byte character, one replaced in two bytes", "a\xF0\x9F\x98\x80z\n", true},
    {"a form that the step leaves to the decoder", "\xE0\x82\x98\n", true},
    {"a continuation used as a lead", "\x90\x90\n", true},
    {"a surrogate in three bytes is left", "\xED\xA0\x80\n", false},
    {"replaced, then malformed: the line comes out empty", "\xC3\x97 \xD0\n", false},
    {"replaced, then a lone CR", "\xC3\x97\r \n", false},
    {"replaced, then a 26", "\xC3\x97\x1A\n", false},
    {"a lone continuation", "\x80\n", false},
};

// RecodePlainLines with the replacing way, between guards as StepPlainLines.
TPlainLines ReplacingPlainLines(const std::string& bytes, TPlainReplaced& replaced) {
  std::unique_ptr<char[]> input(new char[bytes.size()]);
  std::memcpy(input.get(), bytes.data(), bytes.size());
  const size_t room = 2 * bytes.size() + RecodeSlack;
  std::vector<char> dest(Guard + room + Guard, Sentinel);
  TLineEnds lines;
  replaced = {7, 7};  // what it held before must not count
  RecodePlainLines(input.get(), bytes.size(), dest.data() + Guard, Table(), lines, &replaced);
  EXPECT_TRUE(Untouched(dest.data(), Guard)) << "written before dest";
  EXPECT_TRUE(Untouched(dest.data() + Guard + room, Guard)) << "written past the room";
  TPlainLines taken{lines.count, lines.bytesAfter, ""};
  if (lines.destAfter <= room) taken.out.assign(dest.data() + Guard, lines.destAfter);
  return taken;
}

}  // namespace

// Two lines of the table after plain lines that put them at each place of the windows, and a
// long plain line after them: the lines are taken up to the first that is not, each as
// RecodeInto makes it, and the replaced characters are counted in the lines taken alone,
// with the first line that holds one.
TEST(RecodePlainLines, ReplacesAsTheLineByLineWayInTheLinesItTakes) {
  const std::string after = Repeat("\xD1\x8F", 40) + "\n";
  ForEachStepLevel([&] {
    for (const TReplacingLine& first : ReplacingLines) {
      for (const TReplacingLine& second : ReplacingLines) {
        for (size_t o = 0; o < 70; o += 3) {
          SCOPED_TRACE(std::string(first.reason) + ", then " + second.reason + ", at " +
                       std::to_string(o));
          std::vector<std::string> lines;
          for (size_t k = 0; k < o / 3; ++k) lines.push_back("\xD0\xAF\n");
          if (o % 3 != 0) lines.push_back(std::string(o % 3 - 1, 'x') + "\n");
          const size_t before = lines.size();
          lines.push_back(first.text);
          lines.push_back(second.text);
          lines.push_back(after);
          std::string input;
          for (const std::string& line : lines) input += line;
          const size_t takenLines = before + (first.taken ? 1 + (second.taken ? 2 : 0) : 0);
          TPlainLines expected{takenLines, 0, ""};
          TPlainReplaced counted;
          for (size_t k = 0; k < takenLines; ++k) {
            const std::string& line = lines[k];
            const size_t textLength =
                line.size() - (line.size() > 1 && line[line.size() - 2] == '\r' ? 2 : 1);
            std::string out(MostRecodedBytes(textLength, false) + RecodeSlack, '\0');
            uint64_t replaced = 0;
            const size_t written =
                RecodeInto(line.data(), textLength, &out[0], Table(), false, &replaced);
            ASSERT_NE(written, RecodeFailed);
            expected.out += out.substr(0, written) + "\r\n";
            expected.bytesAfter += line.size();
            if (replaced != 0 && counted.count == 0) counted.linesBefore = k;
            counted.count += replaced;
          }
          TPlainReplaced replaced;
          EXPECT_EQ(ReplacingPlainLines(input, replaced), expected) << Hex(input);
          EXPECT_EQ(replaced.count, counted.count);
          if (counted.count != 0) {
            EXPECT_EQ(replaced.linesBefore, counted.linesBefore);
          }
        }
      }
    }
  });
}

namespace {

// Lines for the way with references: whether RecodePlainLines, reading places, takes each
// whole, as RecodeInto makes it with a reader that went through the lines before.
const std::vector<TReplacingLine> ReferenceLines = {
    {"in text", "<a>5 \xE2\x82\xBD</a>\n", true},
    {"in a value", "<a b=\"\xE2\x82\xBD\" c='\xE2\x9C\x93'/>\n", true},
    {"a four-byte character", "<a>\xF0\x9F\x98\x80</a>\n", true},
    {"in a value that the line before opened", "<a b=\"x\n\xE2\x82\xBD\"/>\n", true},
    // Seven bytes for three: past twice the bytes taken, whatever the lines before.
    {"grown past twice the bytes", Repeat("\xE2\x82\xBD", 150) + "\n", false},
    {"in a name", "<a\xE2\x82\xBD/>\n", false},
    {"in text, then in a name: left whole", "x \xE2\x82\xBD <\xE2\x82\xBD/>\n", false},
    {"in a comment", "<!-- \xE2\x82\xBD -->\n", false},
    {"in CDATA", "<![CDATA[\xE2\x82\xBD]]>\n", false},
    {"a letter and a combining breve", "\xD0\xB8\xCC\x86\n", false},
    {"a combining diaeresis after one without a form", "\xE2\x82\xBD\xCC\x88\n", false},
    {"a surrogate in three bytes", "\xED\xA0\x80\n", false},
};

}  // namespace

// Each line after plain lines that put it at each place of the windows, and a plain line
// after it: the lines are taken up to the first that is not, each as RecodeInto with the
// reader makes it, and the reader ends where the lines taken end.
TEST(RecodePlainLines, WritesReferencesAsTheLineByLineWayInTheLinesItTakes) {
  const std::string after = "<b c=\"" + Repeat("\xD1\x8F", 40) + "\">\n";
  ForEachStepLevel([&] {
    for (const TReplacingLine& row : ReferenceLines) {
      for (size_t o = 0; o < 70; o += 5) {
        SCOPED_TRACE(std::string(row.reason) + ", at " + std::to_string(o));
        std::vector<std::string> lines(o / 2, "\xD0\xAF\n");
        if (o % 2 != 0) lines.push_back("<x y='1'>\n");
        for (size_t from = 0, end; from < row.text.size(); from = end) {
          end = row.text.find('\n', from) + 1;
          lines.push_back(row.text.substr(from, end - from));
        }
        const size_t takenLines = row.taken ? lines.size() + 1 : lines.size() - 1;
        lines.push_back(after);
        std::string input;
        for (const std::string& line : lines) input += line;

        TXmlReader expectedReader;
        std::string expected;
        size_t bytesAfter = 0;
        for (size_t k = 0; k < takenLines; ++k) {
          const std::string& line = lines[k];
          std::string out(MostRecodedBytes(line.size(), true) + RecodeSlack, '\0');
          const size_t written = RecodeInto(line.data(), line.size() - 1, &out[0], Table(), true,
                                            nullptr, &expectedReader);
          ASSERT_NE(written, RecodeFailed);
          expectedReader.Step('\n');
          expected += out.substr(0, written) + "\r\n";
          bytesAfter += line.size();
        }

        std::unique_ptr<char[]> bytes(new char[input.size()]);
        std::memcpy(bytes.get(), input.data(), input.size());
        const size_t room = 2 * input.size() + RecodeSlack;
        std::vector<char> dest(Guard + room + Guard, Sentinel);
        TLineEnds ends;
        TXmlReader reader;
        RecodePlainLines(bytes.get(), input.size(), dest.data() + Guard, Table(), ends, nullptr,
                         &reader);
        EXPECT_TRUE(Untouched(dest.data(), Guard)) << "written before dest";
        EXPECT_TRUE(Untouched(dest.data() + Guard + room, Guard)) << "written past the room";
        EXPECT_EQ(ends.count, takenLines) << Hex(input);
        EXPECT_EQ(ends.bytesAfter, bytesAfter);
        ASSERT_LE(ends.destAfter, room);
        EXPECT_EQ(Hex(std::string(dest.data() + Guard, ends.destAfter)), Hex(expected));
        // The same place after the lines, and after a tag's start read next.
        EXPECT_EQ(reader.Place(), expectedReader.Place());
        const unsigned char probe[] = "<p q='";
        reader.Scan(probe, sizeof probe - 1);
        expectedReader.Scan(probe, sizeof probe - 1);
        EXPECT_EQ(reader.Place(), expectedReader.Place());
      }
    }
  });
}
