// vandrel: tests of the text channel through the platform double.
#include "textio/text_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform_double.h"
#include "tests/step_levels.h"

namespace {

using platform::TPlatformDouble;
using Lines = std::vector<std::string>;

class TextChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { PendingIoError = 0; }
  void TearDown() override {
    PendingIoError = 0;
    SetLongLineSize(DefaultLongLineSize);
  }

  TTextChannel OpenForReading(const std::string& content, const std::string& path = "in.xml") {
    host.files[path].content = content;
    TTextChannel channel{};
    BindChannel(channel, path);
    OpenChannelForReading(channel);
    EXPECT_EQ(PendingIoError, 0);
    return channel;
  }

  TTextChannel OpenForWriting(const std::string& path = "out.xml") {
    TTextChannel channel{};
    BindChannel(channel, path);
    OpenChannelForWriting(channel);
    EXPECT_EQ(PendingIoError, 0);
    return channel;
  }

  // Reads as the conversion does: the first line always, then line by line to the end.
  // With peek, line 1 is looked at first, as the conversion does before opening its output.
  Lines ReadLines(const std::string& content, bool peek = false) {
    TTextChannel channel = OpenForReading(content);
    if (peek) {
      // Line 1's raw bytes up to its LF or a 26, as far as the buffer holds.
      const size_t end = std::min(content.find_first_of(std::string("\n\x1a", 2)), content.size());
      EXPECT_EQ(PeekLine(channel), content.substr(0, std::min<size_t>(end, ChannelBufferSize)));
    }
    Lines lines;
    std::string line;
    do {
      ReadLineText(channel, line);
      SkipLineEnd(channel);
      lines.push_back(line);
    } while (!AtInputEnd(channel));
    EXPECT_EQ(PendingIoError, 0);
    CloseChannel(channel);
    return lines;
  }

  // Reads as the streamed conversion does: a line that lies whole in the buffer straight
  // from it, any other run by run; checks that each line starts where the channel says.
  Lines ReadLinesInPlace(const std::string& content) {
    TTextChannel channel = OpenForReading(content);
    Lines lines;
    size_t lineStart = 0;
    do {
      // The offset of the line's first byte: its raw bytes, CRs and line end included,
      // follow it in the file.
      const uint64_t at = channel.bufferOffset + channel.cursorIndex;
      EXPECT_LE(at, content.size());
      std::string line;
      const TWholeLine whole = FindWholeLine(channel);
      if (whole.whole) {
        line.assign(channel.bufferData + channel.cursorIndex, whole.textLength);
        TakeWholeLine(channel, whole);
      } else {
        for (TLineRun run{}; !run.lineEnded;) {
          run = TakeLineRun(channel, UINT32_MAX);
          line.append(run.bytes, run.count);
        }
        SkipLineEnd(channel);
      }
      if (lines.empty()) {
        EXPECT_EQ(at, 0u);
      }
      EXPECT_GE(at, lineStart);
      lineStart = at + line.size();
      lines.push_back(line);
    } while (!AtInputEnd(channel));
    EXPECT_EQ(PendingIoError, 0);
    CloseChannel(channel);
    return lines;
  }

  std::vector<uint32_t> WriteSizes() const {
    std::vector<uint32_t> sizes;
    for (const auto& call : host.CallsOf("Write")) sizes.push_back(call.count);
    return sizes;
  }

  TPlatformDouble host;
};

struct TSplitCase {
  const char* reason;
  std::string input;
  Lines lines;
};

std::string Repeat(char c, size_t n) {
  return std::string(n, c);
}

// 127 bytes of text put the next byte at the 128th place, the last of the first fill.
const std::string Fill127 = Repeat('x', 127);

const std::vector<TSplitCase> SplitCases = {
    {"empty input is one empty line", "", {""}},
    {"last line without a line end", "a\nb", {"a", "b"}},
    {"final LF gives no further line", "a\n", {"a"}},
    {"final CR LF gives no further line", "a\r\n", {"a"}},
    {"LF and CR LF end lines alike", "a\r\nb\nc", {"a", "b", "c"}},
    {"empty lines", "\n\r\n\n", {"", "", ""}},
    {"CR inside a line is dropped", "a\rb\n", {"ab"}},
    {"CR at the end of the file is dropped", "ab\r", {"ab"}},
    {"CR before CR LF is dropped", "a\r\r\nb", {"a", "b"}},
    {"26 ends the data",
     "a\x1a"
     "b\nc",
     {"a"}},
    {"26 at the start of a line",
     "a\n\x1a"
     "b",
     {"a"}},
    {"26 first",
     "\x1a"
     "abc",
     {""}},
    {"CR before 26 is dropped",
     "a\r\x1a"
     "b",
     {"a"}},
    {"zero and control bytes pass",
     std::string("a\0\x01\x1b\x7f\n", 6),
     {std::string("a\0\x01\x1b\x7f", 5)}},
    {"CR LF across the first refill", Fill127 + "\r\nb", {Fill127, "b"}},
    {"lone CR at the end of a fill", Fill127 + "\rb\nc", {Fill127 + "b", "c"}},
    {"CR at the end of a fill and of the data", Fill127 + "\r", {Fill127}},
    {"CR at the end of a fill before 26",
     Fill127 + "\r\x1a"
               "b",
     {Fill127}},
    {"LF as the 128th byte", Fill127 + "\nb", {Fill127, "b"}},
    {"26 as the 127th byte",
     Repeat('x', 126) + "\x1a"
                        "b\nc",
     {Repeat('x', 126)}},
    {"26 as the 128th byte",
     Fill127 + "\x1a"
               "b\nc",
     {Fill127}},
    {"26 as the 129th byte",
     Repeat('x', 128) + "\x1a"
                        "b\nc",
     {Repeat('x', 128)}},
    {"line of 254 bytes", Repeat('a', 254) + "\nz", {Repeat('a', 254), "z"}},
    {"line of 255 bytes, one full chunk", Repeat('a', 255) + "\nz", {Repeat('a', 255), "z"}},
    {"line of 256 bytes", Repeat('a', 256) + "\nz", {Repeat('a', 256), "z"}},
    {"line of 510 bytes, two full chunks", Repeat('a', 510) + "\nz", {Repeat('a', 510), "z"}},
    {"line of 1000 bytes", Repeat('a', 1000) + "\r\nz", {Repeat('a', 1000), "z"}},
    {"CR dropped inside a 255-byte chunk",
     Repeat('a', 200) + "\r" + Repeat('b', 55) + "c\n",
     {Repeat('a', 200) + Repeat('b', 55) + "c"}},
};

TEST_F(TextChannelTest, SplitsLinesTheSameWhateverEachReadDelivers) {
  // A pipe may deliver fewer bytes than asked; every rule must hold across any fill edge,
  // and after a look at line 1, which leaves the first fill where the next reads find it.
  for (bool peek : {false, true}) {
    for (uint32_t readLimit : {UINT32_MAX, 1u, 7u, 100u}) {
      host.readLimit = readLimit;
      for (const TSplitCase& row : SplitCases) {
        SCOPED_TRACE(std::string(row.reason) + ", reads of at most " + std::to_string(readLimit) +
                     (peek ? ", line 1 looked at first" : ""));
        EXPECT_EQ(ReadLines(row.input, peek), row.lines);
      }
    }
  }
}

// Where the host moves other amounts a call, the buffer takes them: at small capacities
// every rule falls on a buffer's edge somewhere, and the rules hold there too, whether the
// lines are taken as copies or in place.
TEST_F(TextChannelTest, SplitsLinesTheSameAtEveryCapacity) {
  for (uint32_t capacity : {1u, 2u, 3u, 7u, 64u, 128u, 300u}) {
    host.channelCapacity = capacity;
    for (uint32_t readLimit : {UINT32_MAX, 5u}) {
      host.readLimit = readLimit;
      for (const TSplitCase& row : SplitCases) {
        SCOPED_TRACE(std::string(row.reason) + ", capacity " + std::to_string(capacity) +
                     ", reads of at most " + std::to_string(readLimit));
        host.calls.clear();
        EXPECT_EQ(ReadLines(row.input), row.lines);
        for (const auto& call : host.CallsOf("Read")) EXPECT_EQ(call.count, capacity);
        EXPECT_EQ(ReadLinesInPlace(row.input), row.lines);
      }
    }
  }
}

// A lone CR by each mode: dropped and counted, with the line of the first, or, as XML
// reads it, a line end; whether it lies inside a fill or at its edge, its next byte yet
// unread, and whether the lines are taken as copies or in place.
TEST_F(TextChannelTest, ALoneCrIsDroppedAndCountedOrEndsALineByTheMode) {
  struct TLoneCrCase {
    const char* reason;
    std::string input;
    Lines dropped;     // the lines by default
    uint64_t crs;      // the CRs dropped by default
    uint64_t firstCr;  // the line of the first
    Lines ended;       // the lines when a lone CR ends one
  };
  const std::vector<TLoneCrCase> cases = {
      {"inside a line", "a\rb\nc", {"ab", "c"}, 1, 1, {"a", "b", "c"}},
      {"two in a row", "a\r\rb", {"ab"}, 2, 1, {"a", "", "b"}},
      {"before a CR LF", "a\n\r\r\nb", {"a", "", "b"}, 1, 2, {"a", "", "", "b"}},
      {"the last byte", "a\nb\r", {"a", "b"}, 1, 2, {"a", "b"}},
      {"before a 26",
       "a\r\x1a"
       "b",
       {"a"},
       1,
       1,
       {"a"}},
      {"after a line end, and the last byte after one",
       "a\n\rb\n\n\r",
       {"a", "b", "", ""},
       2,
       2,
       {"a", "", "b", "", ""}},
      {"none", "a\r\nb\n", {"a", "b"}, 0, 0, {"a", "b"}},
      {"at the end of a fill", Fill127 + "\rb\nc", {Fill127 + "b", "c"}, 1, 1, {Fill127, "b", "c"}},
      {"at the end of a fill before an LF",
       Fill127 + "\r\nb",
       {Fill127, "b"},
       0,
       0,
       {Fill127, "b"}},
      {"at the end of a fill and of the data", Fill127 + "\r", {Fill127}, 1, 1, {Fill127}},
      {"at the end of a fill before a 26", Fill127 + "\r\x1a", {Fill127}, 1, 1, {Fill127}},
  };
  for (const uint32_t capacity : {1u, 2u, 3u, 128u}) {
    host.channelCapacity = capacity;
    for (const TLoneCrCase& row : cases) {
      for (const bool inPlace : {false, true}) {
        for (const TLineMode mode : {lmDropLoneCr, lmLoneCrEnds}) {
          SCOPED_TRACE(std::string(row.reason) + ", capacity " + std::to_string(capacity) +
                       (inPlace ? ", in place" : "") +
                       (mode == lmLoneCrEnds ? ", a lone CR ends a line" : ""));
          TTextChannel channel = OpenForReading(row.input);
          channel.lineMode = mode;
          Lines lines;
          do {
            std::string line;
            const TWholeLine whole = inPlace ? FindWholeLine(channel) : TWholeLine{};
            if (whole.whole) {
              line.assign(channel.bufferData + channel.cursorIndex, whole.textLength);
              TakeWholeLine(channel, whole);
            } else {
              ReadLineText(channel, line);
              SkipLineEnd(channel);
            }
            lines.push_back(line);
          } while (!AtInputEnd(channel));
          EXPECT_EQ(PendingIoError, 0);
          EXPECT_EQ(lines, mode == lmDropLoneCr ? row.dropped : row.ended);
          EXPECT_EQ(channel.crsDropped, mode == lmDropLoneCr ? row.crs : 0u);
          EXPECT_EQ(channel.firstCrDropLine, mode == lmDropLoneCr ? row.firstCr : 0u);
          CloseChannel(channel);
        }
      }
    }
  }
}

// A look at line 1 reads no further than it must, and never asks twice for the same bytes;
// it sees what the channel's own 128 bytes would, whatever the capacity.
TEST_F(TextChannelTest, PeekLineReadsOnlyAsFarAsLineOneOrTheBuffer) {
  const struct {
    const char* reason;
    std::string input;
    uint32_t readLimit;
    std::string view;
    std::vector<uint32_t> reads;  // the counts asked for
  } rows[] = {
      {"line 1 within the first fill", "ab\ncd", UINT32_MAX, "ab", {128}},
      {"line 1 longer than the buffer: its first 128 bytes",
       Repeat('a', 300),
       UINT32_MAX,
       Repeat('a', 128),
       {128}},
      {"short reads until the LF", "abcde\nf", 2, "abcde", {128, 126, 124}},
      {"short reads until the buffer is full", Repeat('a', 200), 100, Repeat('a', 128), {128, 28}},
      {"the data end before an LF", "abc", UINT32_MAX, "abc", {128, 125}},
      {"an empty input", "", UINT32_MAX, "", {128}},
      {"a 26 ends line 1", "ab\x1a\ncd", UINT32_MAX, "ab", {128}},
      {"CRs stay in", "a\rb\r\nc", UINT32_MAX, "a\rb\r", {128}},
  };
  for (const uint32_t capacity : {128u, 7u, 1000u}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.reason) + ", capacity " + std::to_string(capacity));
      host.calls.clear();
      host.readLimit = row.readLimit;
      host.channelCapacity = capacity;
      TTextChannel channel = OpenForReading(row.input);
      EXPECT_EQ(PeekLine(channel), row.view);
      EXPECT_EQ(PeekLine(channel), row.view) << "a second look reads nothing more";
      std::vector<uint32_t> reads;
      for (const auto& call : host.CallsOf("Read")) reads.push_back(call.count);
      EXPECT_EQ(reads, row.reads);
      EXPECT_EQ(PendingIoError, 0);
      CloseChannel(channel);
    }
  }
}

TEST_F(TextChannelTest, PeekLineLeavesAFailedReadPending) {
  host.readLimit = 3;
  TTextChannel channel = OpenForReading("abcdef\n");
  host.FailCall("Read", 2, platform::ecAccessDenied);
  EXPECT_EQ(PeekLine(channel), "abc");
  EXPECT_EQ(TakePendingIoError(), platform::ecAccessDenied);
}

// The line-end scan looks at many bytes a step: a rule byte must be found at every place of
// a fill and of a chunk, at every step level.
TEST_F(TextChannelTest, FindsEachRuleByteWhereverItLies) {
  const std::string before = Repeat('a', 300);
  ForEachStepLevel([&] {
    for (size_t k = 0; k <= before.size(); ++k) {
      SCOPED_TRACE(std::to_string(k) + " bytes");
      const std::string text = before.substr(0, k);
      EXPECT_EQ(ReadLines(text + "\nz"), Lines({text, "z"}));
      EXPECT_EQ(ReadLines(text + "\rz\r\nz"), Lines({text + "z", "z"}));
      EXPECT_EQ(ReadLines(text + "\x1az\nz"), Lines({text}));
      EXPECT_EQ(ReadLinesInPlace(text + "\nz"), Lines({text, "z"}));
      EXPECT_EQ(ReadLinesInPlace(text + "\rz\r\nz"), Lines({text + "z", "z"}));
      EXPECT_EQ(ReadLinesInPlace(text + "\x1az\nz"), Lines({text}));
    }
  });
}

// Letters in an order that shows a byte lost, doubled or moved.
std::string Letters(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return text;
}

// Past the long-line size a line is gathered in blocks and put together at its end: lines
// on either side of a block's edge come out whole and in order.
TEST_F(TextChannelTest, LongLinesAreReadWholeAcrossGatheringBlocks) {
  for (const size_t size : {DefaultLongLineSize - 1, DefaultLongLineSize + LineChunkSize,
                            2 * DefaultLongLineSize + 1000}) {
    SCOPED_TRACE(size);
    const std::string line = Letters(size);
    EXPECT_EQ(ReadLines(line + "\r\nz"), Lines({line, "z"}));
  }
}

// Past the long-line size the rest of a line is read chunk by chunk, and the rules must
// hold there too. Each rule's bytes go just before, at and after that size; around the fill
// edge where the reading turns to chunks; and around the edge of the first chunk after it
// and of the fill after that. At sizes set small for the test, and at the real one.
TEST_F(TextChannelTest, LineRulesHoldAtAndPastTheLongLineSize) {
  struct TRuleCase {
    const char* reason;
    std::string tail;  // put after a long text
    Lines lines;       // the long text goes before the first
  };
  const std::vector<TRuleCase> rules = {
      {"LF ends the line", "\nb", {"", "b"}},
      {"CR LF ends the line", "\r\nb", {"", "b"}},
      {"a lone CR is dropped", "\rb\nc", {"b", "c"}},
      {"two lone CRs are dropped", "\r\rb", {"b"}},
      {"a CR before CR LF is dropped", "\r\r\nb", {"", "b"}},
      {"a CR at the end of the data is dropped", "\r", {""}},
      {"26 ends the data",
       "\x1a"
       "b\nc",
       {""}},
      {"a CR before 26 is dropped",
       "\r\x1a"
       "b",
       {""}},
  };
  struct TSizeCase {
    size_t longLine;
    std::vector<uint32_t> readLimits;
  };
  const std::vector<TSizeCase> sizes = {
      {MinLongLineSize, {UINT32_MAX, 1, 7, 100}},
      {256, {UINT32_MAX, 1, 7, 100}},
      {300, {UINT32_MAX, 1, 7, 100}},
      {DefaultLongLineSize, {UINT32_MAX}},
  };
  for (const TSizeCase& size : sizes) {
    SetLongLineSize(size.longLine);
    // Where whole fills of 128 bytes first reach the long-line size.
    const size_t turn =
        (size.longLine + ChannelBufferSize - 1) / ChannelBufferSize * ChannelBufferSize;
    const std::set<size_t> places = {
        size.longLine - 1,
        size.longLine,
        size.longLine + 1,
        turn - 1,
        turn,
        turn + 1,
        turn + LineChunkSize - 1,
        turn + LineChunkSize,
        turn + LineChunkSize + 1,
        turn + ChannelBufferSize - 1,
        turn + ChannelBufferSize,
    };
    for (const uint32_t readLimit : size.readLimits) {
      host.readLimit = readLimit;
      for (const size_t place : places) {
        const std::string text = Letters(place);
        for (const TRuleCase& row : rules) {
          SCOPED_TRACE(std::string(row.reason) + " at byte " + std::to_string(place) +
                       ", long lines from " + std::to_string(size.longLine) +
                       " bytes, reads of at most " + std::to_string(readLimit));
          Lines expected = row.lines;
          expected[0] = text + expected[0];
          host.calls.clear();
          EXPECT_EQ(ReadLines(text + row.tail), expected);
        }
      }
    }
  }
}

TEST_F(TextChannelTest, ReadsAskFor128BytesAndStopAtTheEnd) {
  TTextChannel channel = OpenForReading(Repeat('a', 300));
  std::string line;
  ReadLineText(channel, line);
  EXPECT_EQ(line.size(), 300u);
  SkipLineEnd(channel);
  EXPECT_TRUE(AtInputEnd(channel));
  const size_t reads = host.CallsOf("Read").size();
  EXPECT_EQ(reads, 4u);  // 128, 128, 44, then the end
  for (const auto& call : host.CallsOf("Read")) EXPECT_EQ(call.count, 128u);
  // Once the data has ended the platform is asked for nothing more.
  ReadLineText(channel, line);
  SkipLineEnd(channel);
  EXPECT_EQ(line, "");
  EXPECT_TRUE(AtInputEnd(channel));
  EXPECT_EQ(host.CallsOf("Read").size(), reads);
  EXPECT_EQ(PendingIoError, 0);
}

TEST_F(TextChannelTest, NothingAfterA26IsRead) {
  TTextChannel channel = OpenForReading("a\x1a" + Repeat('b', 500));
  std::string line;
  ReadLineText(channel, line);
  SkipLineEnd(channel);
  EXPECT_EQ(line, "a");
  EXPECT_TRUE(AtInputEnd(channel));
  ReadLineText(channel, line);
  EXPECT_EQ(line, "");
  EXPECT_EQ(host.CallsOf("Read").size(), 1u);
}

// Past a 26, a pipe or a device is read no further than EndMarkLookLimit bytes that decide
// nothing, besides those at hand; the byte just past the limit is never read. A file is
// read to its end.
TEST_F(TextChannelTest, ALookPastA26StopsAtItsLimitOnAPipe) {
  const std::string atHand = "a\x1a" + std::string(ChannelBufferSize - 2, '\0');
  const struct {
    const char* reason;
    platform::TFileType type;
    size_t zeros;  // after the bytes at hand, before an x
    TAfterEndMark found;
  } rows[] = {
      {"a pipe, the x the last byte allowed", platform::ftPipe, EndMarkLookLimit - 1, aeInput},
      {"a pipe, the x just past the limit", platform::ftPipe, EndMarkLookLimit, aeUnread},
      {"a device, the x just past the limit", platform::ftChar, EndMarkLookLimit, aeUnread},
      {"a file, the x far past the limit", platform::ftDisk, 3 * EndMarkLookLimit, aeInput},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    host.calls.clear();
    host.readLimit = 1000;
    host.files["in.xml"].type = row.type;
    TTextChannel channel = OpenForReading(atHand + std::string(row.zeros, '\0') + "x");
    std::string line;
    ReadLineText(channel, line);
    SkipLineEnd(channel);
    EXPECT_TRUE(AtInputEnd(channel));
    EXPECT_EQ(LookAfterEndMark(channel), row.found);
    EXPECT_EQ(PendingIoError, 0);
    size_t read = 0;
    for (const auto& call : host.CallsOf("Read")) read += call.count;
    if (row.type != platform::ftDisk) {
      EXPECT_LE(read, ChannelBufferSize + EndMarkLookLimit);
    }
    CloseChannel(channel);
  }
}

// A 26 of the file's own ends the data before the host sees the file's end, where it would
// check that the file did not change while it was read: the host is asked to confirm the
// data instead, once, whichever read meets the 26 first and wherever it lies. The end of
// the file without a 26 needs no such call.
TEST_F(TextChannelTest, A26OfTheFilesOwnIsConfirmedOnceWithTheHost) {
  const struct {
    const char* reason;
    std::string input;
    size_t confirmations;
  } rows[] = {
      {"no 26: the host checks at the end", "a\nb\n", 0},
      {"no 26 and no line end", "ab", 0},
      {"empty file", "", 0},
      {"26 inside a line",
       "a\nb\x1a"
       "c\nd\n",
       1},
      {"26 at the start of a line",
       "a\n\x1a"
       "b\n",
       1},
      {"26 first", "\x1a", 1},
      {"26 last", "a\n\x1a", 1},
      {"26 after a CR",
       "a\r\x1a"
       "b",
       1},
      {"26 after a CR at the end of a fill",
       Fill127 + "\r\x1a"
                 "b",
       1},
      {"26 as the 128th byte",
       Fill127 + "\x1a"
                 "b",
       1},
      {"26 as the 129th byte",
       Fill127 + "x\x1a"
                 "b",
       1},
      {"26 after a line of 255 bytes", Repeat('a', 255) + "\x1a", 1},
      {"two 26s", "a\x1a\x1a", 1},
  };
  for (uint32_t readLimit : {UINT32_MAX, 1u, 100u}) {
    host.readLimit = readLimit;
    for (const bool peek : {false, true}) {
      for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.reason) + ", reads of at most " + std::to_string(readLimit) +
                     (peek ? ", line 1 looked at first" : ""));
        host.calls.clear();
        TTextChannel channel = OpenForReading(row.input);
        if (peek) PeekLine(channel);  // which may meet the end or a 26 first
        std::string line;
        do {
          ReadLineText(channel, line);
          SkipLineEnd(channel);
        } while (!AtInputEnd(channel));
        // Reads after the end meet the 26 again and ask nothing more.
        ReadLineText(channel, line);
        SkipLineEnd(channel);
        EXPECT_TRUE(AtInputEnd(channel));
        EXPECT_EQ(PendingIoError, 0);
        const std::vector<platform::TRecordedCall> confirmations = host.CallsOf("ConfirmDataEnd");
        ASSERT_EQ(confirmations.size(), row.confirmations);
        if (!confirmations.empty()) {
          EXPECT_EQ(confirmations[0].handle, channel.osHandle);
        }
      }
    }
  }
}

// A confirmation that fails leaves its code pending after the read that met the 26, as a
// failed fill does: the caller's check after that read reports it.
TEST_F(TextChannelTest, AFailedConfirmationIsPendingAfterTheReadThatMetThe26) {
  using TRead = std::function<void(TTextChannel&, std::string&)>;
  const TRead lineText = [](TTextChannel& channel, std::string& line) {
    ReadLineText(channel, line);
  };
  const TRead skip = [](TTextChannel& channel, std::string&) { SkipLineEnd(channel); };
  const TRead endTest = [](TTextChannel& channel, std::string&) {
    EXPECT_TRUE(AtInputEnd(channel));
  };
  const TRead none = [](TTextChannel&, std::string&) {};
  const struct {
    const char* reason;
    std::string input;
    TRead before;   // reads that do not reach the 26
    TRead meeting;  // the read that meets it
    std::string text;
  } rows[] = {
      {"the line's text meets it",
       "ab\x1a"
       "c\n",
       none, lineText, "ab"},
      {"the skip of a line end meets it",
       "ab\x1a"
       "c\n",
       none, skip, ""},
      {"the end test meets it", "ab\n\x1a",
       [](TTextChannel& channel, std::string& line) {
         ReadLineText(channel, line);
         SkipLineEnd(channel);
       },
       endTest, "ab"},
  };
  int confirmation = 0;  // the double counts calls over all the rows
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    host.FailCall("ConfirmDataEnd", ++confirmation, platform::ecSharingViolation);
    TTextChannel channel = OpenForReading(row.input);
    std::string line;
    row.before(channel, line);
    EXPECT_EQ(PendingIoError, 0);
    row.meeting(channel, line);
    EXPECT_EQ(line, row.text);
    EXPECT_EQ(TakePendingIoError(), platform::ecSharingViolation);
    ReadLineText(channel, line);
    SkipLineEnd(channel);
    EXPECT_TRUE(AtInputEnd(channel));
    EXPECT_EQ(PendingIoError, 0) << "a second confirmation";
  }
}

TEST_F(TextChannelTest, WritesReachThePlatformInFullBuffersAndTheRestAtClose) {
  struct TWriteCase {
    const char* reason;
    std::vector<size_t> texts;
    std::vector<uint32_t> before;  // Write sizes before the close
    std::vector<uint32_t> all;     // and after it
  };
  const std::vector<TWriteCase> cases = {
      {"127 bytes wait for the close", {100, 27}, {}, {127}},
      {"128 bytes go at once", {100, 28}, {128}, {128}},
      {"300 bytes", {300}, {128, 128}, {128, 128, 44}},
      {"nothing written", {}, {}, {}},
      {"an empty text writes nothing", {0}, {}, {}},
  };
  for (const TWriteCase& row : cases) {
    SCOPED_TRACE(row.reason);
    host.calls.clear();
    TTextChannel channel = OpenForWriting();
    std::string expected;
    for (size_t size : row.texts) {
      const std::string text = Repeat(static_cast<char>('a' + expected.size() % 26), size);
      WriteText(channel, text);
      expected += text;
    }
    EXPECT_EQ(WriteSizes(), row.before);
    CloseChannel(channel);
    EXPECT_EQ(WriteSizes(), row.all);
    EXPECT_EQ(host.files["out.xml"].content, expected);
    EXPECT_EQ(host.CallNames().back(), "Close");
    EXPECT_EQ(channel.channelMode, cmClosed);
    EXPECT_EQ(PendingIoError, 0);
  }
}

// Bytes put in place at the cursor go out as PutBytes's would: capacity bytes each time the
// buffer fills, the rest moved to the front and written at close; a failed write-out drops
// the bytes put with it.
TEST_F(TextChannelTest, BytesPutInPlaceGoOutInFullBuffers) {
  host.channelCapacity = 16;
  host.FailCall("Write", 3, platform::ecDiskFull);
  TTextChannel channel = OpenForWriting();
  std::string expected;
  struct TPut {
    size_t size;
    std::vector<uint32_t> writes;  // Write sizes after it
    bool lost;                     // its bytes, and those before it still waiting, are gone
  };
  // The third write-out fails: 3 bytes waiting and the 40 of that put are lost.
  const std::vector<TPut> puts = {
      {10, {}, false},      {20, {16}, false},        {0, {16}, false},
      {5, {16, 16}, false}, {40, {16, 16, 16}, true}, {7, {16, 16, 16}, false},
  };
  for (const TPut& put : puts) {
    SCOPED_TRACE(put.size);
    char* place = OutputRoom(channel, put.size);
    ASSERT_NE(place, nullptr);
    std::string bytes;
    for (size_t i = 0; i < put.size; ++i)
      bytes += static_cast<char>('a' + (expected.size() + i) % 26);
    std::copy(bytes.begin(), bytes.end(), place);
    CommitBytes(channel, put.size);
    EXPECT_LT(channel.cursorIndex, 16u);
    EXPECT_EQ(WriteSizes(), put.writes);
    if (put.lost) {
      EXPECT_EQ(TakePendingIoError(), platform::ecDiskFull);
      expected.resize(32);
    } else {
      expected += bytes;
    }
  }
  EXPECT_EQ(OutputRoom(channel, 128 - channel.cursorIndex + 1), nullptr) << "past the buffer";
  CloseChannel(channel);
  EXPECT_EQ(WriteSizes(), (std::vector<uint32_t>{16, 16, 16, 7}));
  EXPECT_EQ(host.files["out.xml"].content, expected);
  EXPECT_EQ(PendingIoError, 0);
}

// A capacity above the channel's own 128 bytes takes a buffer of its own for as long as the
// channel is open: a writing channel's twice as large, for bytes put in place.
TEST_F(TextChannelTest, ALargerCapacityTakesABufferWhileOpen) {
  host.channelCapacity = 1000;
  TTextChannel input = OpenForReading(Repeat('a', 2500));
  TTextChannel output = OpenForWriting();
  EXPECT_EQ(input.capacity, 1000u);
  EXPECT_EQ(input.bufferSize, 1000u);
  EXPECT_EQ(output.bufferSize, 2000u);
  EXPECT_NE(input.bufferData, input.ownBuffer);
  std::string line;
  ReadLineText(input, line);
  WriteText(output, line);
  EXPECT_EQ(WriteSizes(), (std::vector<uint32_t>{1000, 1000}));
  for (const auto& call : host.CallsOf("Read")) EXPECT_EQ(call.count, 1000u);
  CloseChannel(input);
  CloseChannel(output);
  EXPECT_EQ(host.files["out.xml"].content, Repeat('a', 2500));
  for (const TTextChannel* channel : {&input, &output}) {
    EXPECT_EQ(channel->bufferData, channel->ownBuffer);
    EXPECT_EQ(channel->capacity, ChannelBufferSize);
  }
}

TEST_F(TextChannelTest, LineEndIsCrLfAndFlushesOnlyACharacterDevice) {
  struct TFlushCase {
    platform::TFileType type;
    bool flushEachLine;
    size_t writesAfterLine;
  };
  for (const TFlushCase row :
       {TFlushCase{platform::ftDisk, false, 0}, TFlushCase{platform::ftPipe, false, 0},
        TFlushCase{platform::ftChar, true, 1}}) {
    SCOPED_TRACE(row.type);
    host.calls.clear();
    host.files["out.xml"].type = row.type;
    TTextChannel channel = OpenForWriting();
    EXPECT_EQ(channel.flushEachLine, row.flushEachLine);
    WriteText(channel, "ab");
    WriteLineEnd(channel);
    EXPECT_EQ(host.CallsOf("Write").size(), row.writesAfterLine);
    CloseChannel(channel);
    EXPECT_EQ(host.files["out.xml"].content, "ab\r\n");
  }
}

TEST_F(TextChannelTest, AHandleOfUnknownKindIsRefused) {
  host.files["out.xml"].type = platform::ftUnknown;
  TTextChannel channel{};
  BindChannel(channel, "out.xml");
  OpenChannelForWriting(channel);
  EXPECT_EQ(PendingIoError, ceNotOutput);
  EXPECT_EQ(channel.channelMode, cmClosed);
  EXPECT_EQ(host.OpenHandleCount(), 0u);
}

TEST_F(TextChannelTest, CloseWritesWaitingBytesThenClosesTheHandle) {
  TTextChannel channel = OpenForWriting();
  WriteText(channel, Repeat('a', 40));
  host.calls.clear();
  CloseChannel(channel);
  EXPECT_EQ(host.CallNames(), (std::vector<std::string>{"Write", "Close"}));
  EXPECT_EQ(host.calls[0].count, 40u);

  TTextChannel empty = OpenForWriting("other.xml");
  host.calls.clear();
  CloseChannel(empty);
  EXPECT_EQ(host.CallNames(), (std::vector<std::string>{"Close"}));
}

TEST_F(TextChannelTest, CodesForChannelsInTheWrongState) {
  TTextChannel unbound{};
  OpenChannelForReading(unbound);
  EXPECT_EQ(TakePendingIoError(), ceNotBound);
  EXPECT_EQ(unbound.channelMode, 0);
  CloseChannel(unbound);
  EXPECT_EQ(TakePendingIoError(), ceNotOpen);

  TTextChannel bound{};
  BindChannel(bound, "missing.xml");
  OpenChannelForReading(bound);
  EXPECT_EQ(TakePendingIoError(), platform::ecFileNotFound);
  EXPECT_EQ(bound.channelMode, cmClosed);
  CloseChannel(bound);
  EXPECT_EQ(TakePendingIoError(), ceNotOpen);
  WriteLineEnd(bound);  // the flush's 103 replaces the write's 105
  EXPECT_EQ(TakePendingIoError(), ceNotOpen);

  TTextChannel input = OpenForReading("abc");
  WriteText(input, "x");
  EXPECT_EQ(TakePendingIoError(), ceNotOutput);
  WriteLineEnd(input);
  EXPECT_EQ(TakePendingIoError(), ceNotOutput);

  TTextChannel output = OpenForWriting();
  std::string line = "keep";
  ReadLineText(output, line);
  EXPECT_EQ(line, "");
  EXPECT_EQ(TakePendingIoError(), ceNotInput);
  EXPECT_TRUE(AtInputEnd(output));
  EXPECT_EQ(TakePendingIoError(), ceNotInput);
  EXPECT_TRUE(host.CallsOf("Read").empty());
}

TEST_F(TextChannelTest, AFailedOpenLeavesTheChannelClosedAndReopenable) {
  TTextChannel channel{};
  BindChannel(channel, "late.xml");
  OpenChannelForReading(channel);
  EXPECT_EQ(TakePendingIoError(), platform::ecFileNotFound);
  host.files["late.xml"].content = "now\n";
  OpenChannelForReading(channel);
  EXPECT_EQ(PendingIoError, 0);
  std::string line;
  ReadLineText(channel, line);
  EXPECT_EQ(line, "now");
}

TEST_F(TextChannelTest, ReopeningAnOpenChannelClosesItFirst) {
  TTextChannel channel = OpenForReading("abc");
  host.calls.clear();
  OpenChannelForReading(channel);
  EXPECT_EQ(host.CallNames(), (std::vector<std::string>{"Close", "OpenInput"}));
  EXPECT_EQ(host.OpenHandleCount(), 1u);
}

TEST_F(TextChannelTest, WritingAFileThatIsBeingReadFailsAndLeavesItAlone) {
  TTextChannel input = OpenForReading("precious\n", "same.xml");
  TTextChannel output{};
  BindChannel(output, "same.xml");
  OpenChannelForWriting(output);
  EXPECT_EQ(output.channelMode, cmClosed);
  EXPECT_EQ(input.channelMode, cmInput);
  EXPECT_EQ(host.files["same.xml"].content, "precious\n");
  try {
    RaiseIfIoError();
    FAIL() << "no failure raised";
  } catch (const EInOutError& failure) {
    EXPECT_EQ(failure.ioErrorCode, platform::ecSharingViolation);
    EXPECT_EQ(failure.Message(), "I/O error 32");
  }
}

TEST_F(TextChannelTest, PathsThatDoNotFitAreRefusedAtOpen) {
  struct TPathCase {
    const char* reason;
    std::string path;
    bool opens;
  };
  const std::vector<TPathCase> cases = {
      {"the longest path the host takes fits", Repeat('p', ChannelNameSize - 1), true},
      {"a longer one does not", Repeat('p', ChannelNameSize), false},
      {"a 0 byte would end the path early", std::string("in.xml\0.txt", 11), false},
  };
  for (const TPathCase& row : cases) {
    SCOPED_TRACE(row.reason);
    host.calls.clear();
    host.files[row.path.c_str()].content = "x";  // the name as a 0 byte would cut it
    host.files[row.path].content = "x";
    TTextChannel channel{};
    BindChannel(channel, row.path);
    OpenChannelForReading(channel);
    EXPECT_EQ(TakePendingIoError(), row.opens ? 0 : platform::ecPathNotFound);
    EXPECT_EQ(host.CallsOf("OpenInput").size(), row.opens ? 1u : 0u);
    EXPECT_EQ(channel.channelMode, row.opens ? cmInput : cmClosed);
    CloseChannel(channel);
    PendingIoError = 0;
  }
}

TEST_F(TextChannelTest, AFailedFillEndsTheReadAndTheNextReadAsksAgain) {
  host.files["in.xml"].content = Repeat('a', 200) + "\nb";
  host.FailCall("Read", 2, 23);
  TTextChannel channel{};
  BindChannel(channel, "in.xml");
  OpenChannelForReading(channel);
  std::string line;
  ReadLineText(channel, line);
  EXPECT_EQ(line, Repeat('a', 128));
  EXPECT_EQ(TakePendingIoError(), 23);
  ReadLineText(channel, line);
  EXPECT_EQ(line, Repeat('a', 72));
  EXPECT_EQ(PendingIoError, 0);
}

TEST_F(TextChannelTest, ABrokenPipeIsTheEndOfTheData) {
  host.files["in.xml"].content = "never seen";
  host.FailCall("Read", 1, platform::ecBrokenPipe);
  TTextChannel channel{};
  BindChannel(channel, "in.xml");
  OpenChannelForReading(channel);
  std::string line = "old";
  ReadLineText(channel, line);
  EXPECT_EQ(line, "");
  EXPECT_TRUE(AtInputEnd(channel));
  EXPECT_EQ(PendingIoError, 0);
}

TEST_F(TextChannelTest, AFailedWriteLosesItsBytesButTheChannelGoesOn) {
  host.FailCall("Write", 1, platform::ecDiskFull);
  TTextChannel channel = OpenForWriting();
  WriteText(channel, Repeat('a', 300));  // the first 128 fail; the other 172 are dropped
  EXPECT_EQ(TakePendingIoError(), platform::ecDiskFull);
  EXPECT_EQ(channel.channelMode, cmOutput);
  EXPECT_EQ(WriteSizes(), (std::vector<uint32_t>{128}));
  WriteText(channel, "later");
  CloseChannel(channel);
  EXPECT_EQ(PendingIoError, 0);
  EXPECT_EQ(host.files["out.xml"].content, "later");
}

TEST_F(TextChannelTest, AFailedWriteOutAtCloseKeepsTheChannelOpen) {
  host.FailCall("Write", 1, platform::ecDiskFull);
  TTextChannel channel = OpenForWriting();
  WriteText(channel, "tail");
  CloseChannel(channel);
  EXPECT_EQ(TakePendingIoError(), platform::ecDiskFull);
  EXPECT_EQ(channel.channelMode, cmOutput);
  EXPECT_EQ(channel.cursorIndex, 0u);
  EXPECT_TRUE(host.CallsOf("Close").empty());
}

TEST_F(TextChannelTest, AFailedCloseStillLeavesTheChannelClosed) {
  host.FailCall("Close", 1, 6);
  TTextChannel channel = OpenForReading("a");
  CloseChannel(channel);
  EXPECT_EQ(TakePendingIoError(), 6);
  EXPECT_EQ(channel.channelMode, cmClosed);
}

TEST_F(TextChannelTest, ASuccessNeverClearsThePendingCodeAndTheLatestFailureWins) {
  TTextChannel channel = OpenForWriting();
  TTextChannel unbound{};
  CloseChannel(unbound);
  WriteText(channel, "fine");
  WriteLineEnd(channel);
  CloseChannel(channel);
  EXPECT_EQ(PendingIoError, ceNotOpen);
  OpenChannelForReading(unbound);
  EXPECT_EQ(PendingIoError, ceNotBound);
}

TEST(RaiseIfIoError, TurnsThePendingCodeIntoItsText) {
  struct TTextCase {
    int32_t code;
    const char* text;
  };
  const std::vector<TTextCase> cases = {
      {2, "File not found"},
      {3, "Invalid filename"},
      {4, "Too many open files"},
      {5, "File access denied"},
      {100, "Read beyond end of file"},
      {101, "Disk full"},
      {106, "Invalid numeric input"},
      {103, "I/O error 103"},
      {112, "I/O error 112"},
      {32, "I/O error 32"},
      {-7, "I/O error -7"},
  };
  for (const TTextCase& row : cases) {
    SCOPED_TRACE(row.code);
    SetPendingIoError(row.code);
    try {
      RaiseIfIoError();
      ADD_FAILURE() << "no failure raised";
    } catch (const EInOutError& failure) {
      EXPECT_EQ(failure.ioErrorCode, row.code);
      EXPECT_EQ(failure.Message(), row.text);
    }
    EXPECT_EQ(PendingIoError, 0);
    EXPECT_NO_THROW(RaiseIfIoError());
  }
}

}  // namespace
