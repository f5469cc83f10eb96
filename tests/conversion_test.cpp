// vandrel: tests of the conversion run through the platform double.
#include "driver/conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "driver/line_stream.h"
#include "driver/messages.h"
#include "driver/xml_keeps.h"
#include "platform/platform_double.h"
#include "recode/recode.h"
#include "tests/conversion_ways.h"
#include "tests/reference_model.h"
#include "tests/step_levels.h"

namespace {

using Names = std::vector<std::string>;

// The command words that convert in.xml into out.xml, with --xml or by default.
Names WordsFor(bool xml) {
  return xml ? Names{"--xml", "in.xml", "out.xml"} : Names{"in.xml", "out.xml"};
}

struct TNotedCase {
  const char* reason;
  std::string input;
  std::string output;
  TExitStatus status;
  std::string err;  // on standard error
};

// The notes where what --xml would do with the replaced characters is not known, and the
// note says where they would be kept: from a host that cannot read the input again, or after
// a line that came out empty, which --xml would not read. note is as a host that reads it
// again gives it.
std::string NoteFor(const TWay& way, const std::string& note) {
  if (ReadsAgain(way) && note.find("не в кодировке UTF-8") == std::string::npos) return note;
  const std::string one = " (с --xml он сохранится ссылкой &#N;)";
  const std::string many = " (с --xml они сохранятся ссылками &#N;)";
  std::string out;
  size_t at = 0;
  while (at < note.size()) {
    const size_t end = note.find('\n', at);
    std::string line = note.substr(at, end - at);
    at = end == std::string::npos ? note.size() : end + 1;
    const bool hinted = line.find(" (с --xml") != std::string::npos;
    if (line.size() >= one.size() && line.compare(line.size() - one.size(), one.size(), one) == 0)
      line.erase(line.size() - one.size());
    if (line.size() >= many.size() &&
        line.compare(line.size() - many.size(), many.size(), many) == 0)
      line.erase(line.size() - many.size());
    if (line.find("нет в Windows-1251, заменён в строке ") != std::string::npos &&
        (hinted || line.find(" (") == std::string::npos))
      line += " (с --xml он сохранится ссылкой &#N;, если стоит в тексте или значении атрибута)";
    if (line.find("нет в Windows-1251, заменены, первый — ") != std::string::npos &&
        (hinted || line.find(" (") == std::string::npos))
      line +=
          " (с --xml они сохранятся ссылками &#N;, если стоят в тексте или значениях "
          "атрибутов)";
    out += line + "\n";
  }
  return out;
}

struct TConvertCase {
  const char* reason;
  std::string input;
  std::string output;
  TExitStatus status = esComplete;
};

class ConversionTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearRunGlobals(); }
  void TearDown() override {
    SetLongLineSize(DefaultLongLineSize);
    SetHeldLineBytes(DefaultHeldLineBytes);
  }

  // A host of its own for one row of a table, as a new process finds it: a double that has
  // recorded, counted, failed and reported nothing, and stands in for the platform until it
  // goes; the run's globals cleared.
  static std::unique_ptr<platform::TPlatformDouble> FreshHost() {
    ClearRunGlobals();
    return std::make_unique<platform::TPlatformDouble>();
  }

  // Runs on the double given with words as the command line; gives the one message shown,
  // if any.
  static std::string RunOn(platform::TPlatformDouble& on, const std::vector<std::string>& words) {
    on.argumentWords = words;
    RunConversion();
    EXPECT_EQ(on.CallNames().back(), "Exit");
    EXPECT_LE(on.messages.size(), 1u) << "more than one report";
    return on.messages.empty() ? std::string() : on.messages[0];
  }

  static std::string ConvertOn(platform::TPlatformDouble& on, const std::string& input,
                               TExitStatus status) {
    on.files["in.xml"].content = input;
    EXPECT_EQ(RunOn(on, {"in.xml", "out.xml"}), "");
    EXPECT_EQ(on.exitStatus, status);
    EXPECT_EQ(on.OpenHandleCount(), 0u);
    return on.files["out.xml"].content;
  }

  std::string Run(const std::vector<std::string>& words) { return RunOn(host, words); }

  std::string Convert(const std::string& input, TExitStatus status = esComplete) {
    return ConvertOn(host, input, status);
  }

  // Each row as a run of its own, on a host as a new process finds it, taking each way.
  void ConvertEach(const std::vector<TConvertCase>& cases) {
    for (const TWay& way : Ways) {
      for (const TConvertCase& row : cases) {
        SCOPED_TRACE(std::string(row.reason) + ", " + way.name);
        const auto fresh = FreshHost();
        SetUpWay(*fresh, way);
        EXPECT_EQ(ConvertOn(*fresh, row.input, row.status), row.output);
      }
    }
    SetHeldLineBytes(DefaultHeldLineBytes);
  }

  // Each row as a run of its own, taking each way; the status and standard error too.
  void ConvertEachNoted(const std::vector<TNotedCase>& cases) {
    for (const TWay& way : Ways) {
      for (const TNotedCase& row : cases) {
        SCOPED_TRACE(std::string(row.reason) + ", " + way.name);
        ClearRunGlobals();
        platform::TPlatformDouble fresh;
        SetUpWay(fresh, way);
        fresh.files["in.xml"].content = row.input;
        fresh.argumentWords = {"in.xml", "out.xml"};
        RunConversion();
        EXPECT_TRUE(fresh.messages.empty());
        EXPECT_EQ(fresh.exitStatus, row.status);
        EXPECT_EQ(fresh.files["out.xml"].content, row.output);
        EXPECT_EQ(fresh.standardError, NoteFor(way, row.err));
        EXPECT_EQ(fresh.OpenHandleCount(), 0u);
      }
    }
    SetHeldLineBytes(DefaultHeldLineBytes);
  }

  // The calls that reach the file system and the user, in order.
  Names VisibleCalls() const {
    Names names;
    for (const auto& call : host.calls) {
      if (call.name == "ArgumentWords" || call.name == "CommandLine" ||
          call.name == "NarrowUnits" || call.name == "WidenBytes")
        continue;
      names.push_back(call.name);
    }
    return names;
  }

  platform::TPlatformDouble host;
};

std::string Text(std::string_view view) {
  return std::string(view);
}

TEST_F(ConversionTest, RunsItsStepsInOrder) {
  host.files["in.xml"].content = "a\nb\n";
  Run({"in.xml", "out.xml"});
  EXPECT_EQ(VisibleCalls(), (Names{"LookUp", "OpenInput", "Read", "CreateOutput", "KindOf", "Read",
                                   "Close", "Write", "Close", "Exit"}));
  EXPECT_EQ(host.CallsOf("OpenInput")[0].data, "in.xml");
  EXPECT_EQ(host.CallsOf("CreateOutput")[0].data, "out.xml");
  EXPECT_EQ(host.CallsOf("Write")[0].data, "a\r\nb\r\n");
  EXPECT_EQ(host.exitStatus, esComplete);
}

TEST_F(ConversionTest, AppliesTheFirstLineRulesToTheFirstLineOnly) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  const std::string rewritten = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>";
  const std::vector<TConvertCase> cases = {
      {"empty input is one empty line", "", "\r\n"},
      {"a line without a line end", "ab", "ab\r\n"},
      {"two lines ending with a line end", "a\r\nb\n", "a\r\nb\r\n"},
      {"only the mark", bom, "\r\n"},
      {"mark and declaration", bom + declaration + "\n<r/>", rewritten + "\r\n<r/>\r\n"},
      {"two bytes of a mark are no mark, and no UTF-8", "\xEF\xBB", "\r\n", esTextMissing},
      {"mark on line 2 is an ordinary character", "a\n" + bom + "b", "a\r\n?b\r\n"},
      {"declaration on line 2 stays", "<r>\n" + declaration, "<r>\r\n" + declaration + "\r\n"},
      {"malformed first line comes out empty, declaration and all", declaration + "\xD0\n\xD0\x9F",
       "\r\n\xCF\r\n", esTextMissing},
  };
  ConvertEach(cases);
}

// Only a line that held text and came out empty makes the status 2; the output is the same.
// A line 1 too long to hold has its declaration rewritten in pieces: whatever the pieces,
// the bytes of the line held whole, which are the reference here.
TEST_F(ConversionTest, AStreamedFirstLineGetsTheRewriteOfTheWholeLine) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string searched = "encoding=\"UTF-8\"";
  const std::string text = "<\xD0\x90 b=\"\xE2\x84\x96\"/>";  // <А b="№"/>
  const std::vector<std::string> firstLines = {
      "<?xml version=\"1.0\" " + searched + "?>" + text,
      bom + "<?xml version=\"1.0\" " + searched + "?>" + text + searched,
      "<?xml version=\"1.0\" encoding = 'utf-8' standalone=\"yes\"?>" + text,
      "<?xml version=\"1.0\"?>" + text + searched,
      "<?xml version='1.0' ?>",
      "<?xml\tversion=\"1.0\" " + searched,  // never closed: the first occurrence anywhere
      "<?xml version=\"1.0\" " + text + " " + searched + "?>",
      "<?xml version=\"1.0\" " + text + "?>" + searched,
      text + searched + text + searched,
      text + text + text + "encoding=\"UTF-" + text + searched,
      "encoding=\"UTF-8\"",
      "<?xml",
      "<?xm",
      "",
      bom,
      bom + "\xD0",  // does not decode
      "<?xml version=\"1.0\" " + searched + "?>\xD0",
      std::string("\r<?xml\r version=\"1.0\"\r ") + "encod\ring=\"UTF-8\"?>\r",
  };
  for (const std::string& first : firstLines) {
    for (const std::string& rest : {std::string(), std::string("\nline 2\n")}) {
      SCOPED_TRACE("line 1: " + first + ", then " + std::to_string(rest.size()) + " bytes");
      const std::string input = first + rest;
      const auto reference = FreshHost();
      reference->files["in.xml"].content = input;
      EXPECT_EQ(RunOn(*reference, {"in.xml", "out.xml"}), "");
      const std::string expected = reference->files["out.xml"].content;
      const TExitStatus status = static_cast<TExitStatus>(reference->exitStatus.value_or(esFailed));
      for (const TWay& way : Ways) {
        for (const size_t held : {size_t{1}, size_t{4}, size_t{17}, size_t{40}}) {
          SCOPED_TRACE(std::string(way.name) + ", " + std::to_string(held) + " bytes held");
          const auto fresh = FreshHost();
          SetUpWay(*fresh, way);
          SetHeldLineBytes(held);
          EXPECT_EQ(ConvertOn(*fresh, input, status), expected);
        }
      }
    }
  }
}

std::string Times(const std::string& piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

const std::string Privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
const std::string Privet1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";

// From a disk file a long line goes straight to a disk output that the run may cut back
// (one it made or emptied itself); to any other it is only checked as it streams past, then
// read again from its start, in reads of the capacity, on its way out; from a pipe, or where
// the host does not offer to read a file again, it is held instead.
TEST_F(ConversionTest, ALongLineIsReadAgainFromADiskFileAndHeldFromAPipe) {
  const std::string input = "<a>\n" + Times(Privet, 50) + "\r\nend\n";
  const std::string output = "<a>\r\n" + Times(Privet1251, 50) + "\r\nend\r\n";
  const struct {
    platform::TFileType type;
    bool readsAtOffset;
    platform::TFileType outputType;
    bool cutsBack = true;  // a disk output that the run made or emptied itself
  } rows[] = {
      {platform::ftDisk, true, platform::ftPipe}, {platform::ftDisk, true, platform::ftChar},
      {platform::ftDisk, true, platform::ftDisk}, {platform::ftDisk, true, platform::ftDisk, false},
      {platform::ftPipe, true, platform::ftPipe}, {platform::ftDisk, false, platform::ftPipe},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.type) + " to " + std::to_string(row.outputType) +
                 (row.readsAtOffset ? "" : ", no read at an offset") +
                 (row.cutsBack ? "" : ", not to be cut back"));
    const auto fresh = FreshHost();
    SetUpWay(*fresh, {"", true, 32, 16, row.type, row.outputType});
    fresh->readsAtOffset = row.readsAtOffset;
    fresh->cutsBack = row.cutsBack;
    EXPECT_EQ(ConvertOn(*fresh, input, esComplete), output);
    EXPECT_TRUE(fresh->CallsOf("CutBackTo").empty());
    const auto reads = fresh->CallsOf("ReadAt");
    if (row.type == platform::ftPipe || !row.readsAtOffset ||
        (row.outputType == platform::ftDisk && row.cutsBack)) {
      EXPECT_TRUE(reads.empty());
      continue;
    }
    uint64_t next = 4;  // where the long line starts
    for (const auto& call : reads) {
      EXPECT_EQ(call.offset, next);
      EXPECT_LE(call.count, 32u);
      next += call.count;
    }
    EXPECT_EQ(next, 4 + 50 * Privet.size());  // up to its line end
  }
}

// A line read a second time must be the line that was read: where it has changed in a way
// the host's check missed but the line rules or the decoder see, the run fails as for a
// change the host saw, and the cut line gets no line end.
TEST_F(ConversionTest, ALineThatChangedBeforeItWasReadAgainFails) {
  const std::string line = Times(Privet, 50);
  const std::string before = "<a>\n";
  // The change the stream finds itself gets the reason that the host gives for its own.
  const std::string changed = "I/O error 32 (" + Text(Reasons::Changed) + ")";
  struct TChangeCase {
    const char* reason;
    std::string readAgain;  // what the second read finds; empty: as read
    std::string failingService;
    int32_t code;
    std::string message;
  };
  const std::vector<TChangeCase> cases = {
      {"cut short", before + line.substr(0, 100), "", 0, changed},
      {"a line end where there was none",
       before + line.substr(0, 100) + "\n" + line.substr(101) + "\n", "", 0, changed},
      {"a 26", before + line.substr(0, 100) + "\x1A" + line.substr(101) + "\n", "", 0, changed},
      // A whole character replaced, so that the line still decodes: only the line rules see
      // that the bytes read again hold a line end or a 26.
      {"an LF and a letter for a letter",
       before + line.substr(0, 96) + "\na" + line.substr(98) + "\n", "", 0, changed},
      {"a CR LF and a letter for a letter",
       before + line.substr(0, 96) + "\r\n" + line.substr(98) + "\n", "", 0, changed},
      // Only the hash of the first read sees a letter for another: nothing of it is written.
      {"a letter for another", before + line.substr(0, 96) + "\xD0\xA0" + line.substr(98) + "\n",
       "", 0, changed},
      {"a 26 and a letter for a letter",
       before + line.substr(0, 96) +
           "\x1A"
           "a" +
           line.substr(98) + "\n",
       "", 0, changed},
      {"no longer UTF-8", before + line.substr(0, 150) + "\xFF" + line.substr(151) + "\n", "", 0,
       changed},
      {"the host saw the change", "", "ReadAt", platform::ecSharingViolation, "I/O error 32"},
      {"the second read fails", "", "ReadAt", platform::ecAccessDenied, "File access denied"},
  };
  for (const TChangeCase& row : cases) {
    SCOPED_TRACE(row.reason);
    const auto fresh = FreshHost();
    SetUpWay(*fresh, {"", true, 16, 16, platform::ftDisk, platform::ftPipe});
    fresh->files["in.xml"].content = before + line + "\nend\n";
    if (!row.readAgain.empty()) fresh->files["in.xml"].contentReadAgain = row.readAgain;
    if (!row.failingService.empty()) fresh->FailCall(row.failingService, 2, row.code);
    EXPECT_EQ(RunOn(*fresh, {"in.xml", "out.xml"}), row.message);
    EXPECT_EQ(fresh->exitStatus, esFailed);
    const std::string& out = fresh->files["out.xml"].content;
    EXPECT_EQ(out.substr(0, 5), "<a>\r\n");
    EXPECT_EQ(out.find("\r\n", 5), std::string::npos) << "the cut line has a line end";
  }
}

// A CR that the line rules dropped on the first read is no part of the text, so the text
// read again is the same whatever byte stands there now: only the line rules see a CR that
// has become an LF or a 26 since, and the line then no longer ends where it did.
TEST_F(ConversionTest, ADroppedCrThatBecameALineEndBeforeItWasReadAgainFails) {
  const std::string line = Times(Privet, 50);
  const std::string changed = "I/O error 32 (" + Text(Reasons::Changed) + ")";
  const struct {
    const char* reason;
    size_t at;  // where the CR stands in the line
    char now;   // what the second read finds there
    std::string message;
  } rows[] = {
      {"a CR that stays a CR: the line as read", 100, '\r', ""},
      {"a CR that became an LF", 100, '\n', changed},
      {"a CR that became a 26", 100, '\x1A', changed},
      // The second read asks for 16 bytes at a time from the line's start, at 4 in the file:
      // the line's first byte, and the last of a read (within a letter), where the byte
      // after it is not at hand.
      {"a CR at the line's start that became an LF", 0, '\n', changed},
      {"a CR as the last byte of a read that became an LF", 31, '\n', changed},
      {"a CR as the last byte of a read that became a 26", 31, '\x1A', changed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    const auto fresh = FreshHost();
    SetUpWay(*fresh, {"", true, 16, 16, platform::ftDisk, platform::ftPipe});
    std::string first = line;
    first.insert(row.at, "\r");
    std::string again = first;
    again[row.at] = row.now;
    fresh->files["in.xml"].content = "<a>\n" + first + "\nend\n";
    fresh->files["in.xml"].contentReadAgain = "<a>\n" + again + "\nend\n";
    EXPECT_EQ(RunOn(*fresh, {"in.xml", "out.xml"}), row.message);
    EXPECT_FALSE(fresh->CallsOf("ReadAt").empty()) << "the line was not read again";
    const std::string& out = fresh->files["out.xml"].content;
    if (row.message.empty()) {
      EXPECT_EQ(fresh->exitStatus, esComplete);
      EXPECT_EQ(out, "<a>\r\n" + Times(Privet1251, 50) + "\r\nend\r\n");
      continue;
    }
    EXPECT_EQ(fresh->exitStatus, esFailed);
    EXPECT_EQ(out.substr(0, 5), "<a>\r\n");
    EXPECT_EQ(out.find("\r\n", 5), std::string::npos) << "the cut line has a line end";
  }
}

// A long line sent straight to a disk output that proves not to decode is taken back: its
// bytes still buffered are dropped, the output is cut back to where the line started, and
// the line is written empty, as the line held whole would be; the lines after it are right.
TEST_F(ConversionTest, ALongLineThatDoesNotDecodeIsCutBackFromADiskOutput) {
  const std::string line = Times(Privet, 50);
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  const struct {
    const char* reason;
    bool xml;
    std::string input;
    uint32_t capacity;
    bool cut;  // whether bytes of the line were written out before it failed
  } rows[] = {
      {"a later line", false, "<a>\n" + line + "\xFF" + line + "\nend\n" + line + "\n", 16, true},
      {"a later line, all still buffered", false, "<a>\n" + line + "\xFF\nend\n", 4096, false},
      {"a later line, with --xml", true, "<a>\n" + line + "\xC0\xAF\nend\n", 16, true},
      {"line 1", false, declaration + line + "\xFF\nend\n", 16, true},
      // Held whole as far as a declaration over lines may reach: longer.
      {"line 1, with --xml", true, declaration + Times(Privet, 400) + "\xFF\nend\n", 16, true},
      {"line 1 with no declaration, with --xml", true, "<a>" + line + "\xFF\nend\n", 16, true},
      // Without references its change is known only at its end: it is read again.
      {"line 1 with no declaration", false, "<a>" + line + "\xFF\nend\n", 16, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    const Names words = WordsFor(row.xml);
    const auto held = FreshHost();
    SetUpWay(*held, Ways[0]);
    held->files["in.xml"].content = row.input;
    EXPECT_EQ(RunOn(*held, words), "");
    EXPECT_EQ(held->exitStatus, esTextMissing);
    const auto fresh = FreshHost();
    SetUpWay(*fresh, {"", true, row.capacity, 16, platform::ftDisk});
    fresh->files["in.xml"].content = row.input;
    EXPECT_EQ(RunOn(*fresh, words), "");
    EXPECT_EQ(fresh->exitStatus, esTextMissing);
    EXPECT_EQ(fresh->files["out.xml"].content, held->files["out.xml"].content);
    EXPECT_EQ(fresh->standardError, held->standardError);
    EXPECT_TRUE(fresh->CallsOf("ReadAt").empty());
    EXPECT_EQ(fresh->CallsOf("CutBackTo").size(), row.cut ? 1u : 0u);
    EXPECT_EQ(fresh->CallsOf("SizeOf").size(), row.cut ? 1u : 0u) << "the size read back";
  }
  SetHeldLineBytes(DefaultHeldLineBytes);
}

// A cut that fails, or that the file system says yes to and does not make, fails the run,
// the reason saying that the output's last line is incomplete; the lines before the cut line
// stay.
TEST_F(ConversionTest, AFailedCutBackFailsTheRun) {
  const std::string incomplete = Text(Reasons::LastLineIncomplete);
  const struct {
    const char* reason;
    std::string failingService;  // empty: the cut says yes and cuts nothing
    std::string message;
  } rows[] = {
      {"the cut fails", "CutBackTo", "File access denied (" + incomplete + ")"},
      {"the size cannot be read back", "SizeOf", "File access denied (" + incomplete + ")"},
      {"the cut does nothing", "", "I/O error 31 (" + Text(Reasons::NotCutBack) + ")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    const auto fresh = FreshHost();
    SetUpWay(*fresh, {"", true, 16, 16, platform::ftDisk});
    fresh->files["in.xml"].content = "<a>\n" + Times(Privet, 50) + "\xFF\nend\n";
    if (row.failingService.empty())
      fresh->cutHolds = false;
    else
      fresh->FailCall(row.failingService, 1, platform::ecAccessDenied);
    EXPECT_EQ(RunOn(*fresh, {"in.xml", "out.xml"}), row.message);
    EXPECT_EQ(fresh->exitStatus, esFailed);
    EXPECT_EQ(fresh->files["out.xml"].content.substr(0, 5), "<a>\r\n");
  }
}

// A write that fails part way through a long line sent straight out leaves a prefix of the
// whole output: where the line proves not to decode, its bytes that reached the file are
// cut back, the write's failure reported; a line that decodes is a prefix as it stands.
TEST_F(ConversionTest, AWriteFailedWithinALongLineLeavesAPrefix) {
  const std::string line = Times(Privet, 50);
  const struct {
    const char* reason;
    std::string input;
    bool cut;
  } rows[] = {
      {"a line that does not decode", "<a>\n" + line + "\xFF\nend\n", true},
      {"a line that decodes", "<a>\n" + line + "\nend\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    const auto fresh = FreshHost();
    SetUpWay(*fresh, {"", true, 16, 16, platform::ftDisk});
    fresh->files["in.xml"].content = row.input;
    fresh->FailCall("Write", 4, platform::ecDiskFull);
    EXPECT_EQ(RunOn(*fresh, {"in.xml", "out.xml"}), "I/O error 112");
    EXPECT_EQ(fresh->exitStatus, esFailed);
    const std::string& out = fresh->files["out.xml"].content;
    const std::string whole = "<a>\r\n" + (row.cut ? "" : Times(Privet1251, 50)) + "\r\nend\r\n";
    EXPECT_EQ(whole.substr(0, out.size()), out) << "not a prefix of the whole output";
    EXPECT_GE(out.size(), 5u);
    EXPECT_EQ(fresh->CallsOf("CutBackTo").size(), row.cut ? 1u : 0u);
  }
}

// A terminal or other device sees every line as soon as it is ended, on either way, however
// the line is taken (whole in the buffer, streamed past a CR, or the last without LF).
TEST_F(ConversionTest, WritesEachLineOutToADeviceAsItEnds) {
  const std::string input = "<a>\nb\r\n" + Privet + "\r\n" + "c\rd\n" + "e";
  const std::vector<std::string> writes = {"<a>\r\n", "b\r\n", Privet1251 + "\r\n", "cd\r\n",
                                           "e\r\n"};
  for (const TWay& way : Ways) {
    if (way.capacity < 128) continue;  // a smaller buffer writes out as it fills, within lines
    SCOPED_TRACE(way.name);
    const auto fresh = FreshHost();
    SetUpWay(*fresh, way);
    fresh->files["out.xml"].type = platform::ftChar;
    EXPECT_EQ(ConvertOn(*fresh, input, esComplete),
              "<a>\r\nb\r\n" + Privet1251 + "\r\ncd\r\ne\r\n");
    std::vector<std::string> written;
    for (const auto& call : fresh->CallsOf("Write"))
      if (call.handle != platform::StdErrorHandle) written.push_back(call.data);
    EXPECT_EQ(written, writes);
  }
  SetHeldLineBytes(DefaultHeldLineBytes);
}

// Each block of a line read again is checked before any of its bytes is written: a change in
// the last block leaves the blocks before it written, and none of its own.
TEST_F(ConversionTest, ALineReadAgainIsWrittenOnlyAsFarAsItsBlocksAreChecked) {
  const size_t block = TLineStream::CheckedBlockSize;
  const std::string line = Times(Privet, 3 * block / Privet.size());  // three blocks or so
  std::string changed = line;
  changed.replace(2 * block + 12, 2, "\xD0\xA0");  // a letter of the third block
  const auto fresh = FreshHost();
  SetUpWay(*fresh, {"", true, 4096, 1024, platform::ftDisk, platform::ftPipe});
  fresh->files["in.xml"].content = "<a>\n" + line + "\n";
  fresh->files["in.xml"].contentReadAgain = "<a>\n" + changed + "\n";
  EXPECT_EQ(RunOn(*fresh, {"in.xml", "out.xml"}), "I/O error 32 (" + Text(Reasons::Changed) + ")");
  const std::string& out = fresh->files["out.xml"].content;
  // Two blocks of two-byte letters, recoded one byte a letter.
  EXPECT_EQ(out, "<a>\r\n" + Times(Privet1251, 2 * block / Privet.size()) +
                     Privet1251.substr(0, (2 * block % Privet.size()) / 2));
  SetHeldLineBytes(DefaultHeldLineBytes);
}

TEST_F(ConversionTest, TellsALineThatCameOutEmptyByTheStatusAlone) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<TConvertCase> cases = {
      {"empty lines of the input lose nothing", "a\n\n\r\n\nb", "a\r\n\r\n\r\n\r\nb\r\n"},
      {"a first line of only the mark loses nothing", bom + "\nb", "\r\nb\r\n"},
      {"a line of only a lone CR is an empty line", "a\n\r", "a\r\n\r\n"},
      {"a byte 26 ending the data at a line's start, a line end after it", "a\n\x1A\n", "a\r\n"},
      {"a malformed last line", "a\nb\n\xD0", "a\r\nb\r\n\r\n", esTextMissing},
      {"a line already in Windows-1251", "<a>\n\xCF\xF0\xE8\n</a>", "<a>\r\n\r\n</a>\r\n",
       esTextMissing},
      {"a mark and a malformed rest of line 1", bom + "\xD0", "\r\n", esTextMissing},
      {"a malformed line among good ones, the next still converted", "\xC3(\n\xD0\x9F",
       "\r\n\xCF\r\n", esTextMissing},
  };
  ConvertEach(cases);
}

// A long line takes another way through the run: past the long-line size the rest of it is
// read chunk by chunk. The line rules hold there as well, the size set small for the test.
TEST_F(ConversionTest, KeepsTheLineRulesOnLongLines) {
  SetLongLineSize(MinLongLineSize);
  const auto ya = [](size_t letters) {  // я: two bytes in UTF-8, 0xFF in Windows-1251
    std::string text;
    for (size_t i = 0; i < letters; ++i) text += "\xD1\x8F";
    return text;
  };
  const auto ff = [](size_t letters) { return std::string(letters, '\xFF'); };
  // 300 letters are 600 bytes, past both sizes; "a" and 191 letters fill three reads.
  const std::vector<TConvertCase> cases = {
      {"a lone CR is dropped", ya(300) + "\r" + ya(300) + "\n", ff(600) + "\r\n"},
      {"CR LF ends the line", ya(300) + "\r\nb", ff(300) + "\r\nb\r\n"},
      {"a CR at the end of the data is dropped", ya(300) + "\r", ff(300) + "\r\n"},
      {"26 ends the data, text after it", ya(300) + "\x1A" + "b\nc", ff(300) + "\r\n",
       esTextMissing},
      {"a lone CR as the last byte of a read", "a" + ya(191) + "\r" + ya(100) + "\n",
       "a" + ff(291) + "\r\n"},
      {"CR LF across two reads", "a" + ya(191) + "\r\nb", "a" + ff(191) + "\r\nb\r\n"},
      {"a malformed letter empties the whole line", ya(300) + "\xD1\nb", "\r\nb\r\n",
       esTextMissing},
  };
  ConvertEach(cases);
}

// A run's notes on standard error, as the user reads them.
const std::string EmptiedLine1 = "vdrl: in.xml: строка 1 не в кодировке UTF-8 и записана пустой\n";
std::string AfterEndMark(int line) {
  return "vdrl: in.xml: данные после байта 26 (Ctrl-Z) в строке " + std::to_string(line) +
         " не преобразованы\n";
}
const std::string LoneCrIn = "vdrl: in.xml: символ CR без LF удалён в строке ";
const std::string Undeclared =
    "vdrl: in.xml: в выходном файле нет объявления кодировки windows-1251; с ключом --xml оно "
    "будет "
    "добавлено\n";

// A 26 still ends the data, but input after it is text missing from the output: status 2
// and one line naming the input line that holds the 26. Only 26s, CRs, LFs and 0s after
// it (the old end-of-file mark, a final line end, padding) lose nothing.
TEST_F(ConversionTest, TellsOfInputAfterAByte26) {
  const std::string padding = Times(std::string("\0\r\n\x1A", 4), 100);  // past every buffer
  const std::vector<TNotedCase> cases = {
      {"text after the 26 in line 1", "<r>Moskva\x1A</r>", "<r>Moskva\r\n", esTextMissing,
       AfterEndMark(1)},
      {"the line that holds the 26, not the next", "a\nb\x1A\nc", "a\r\nb\r\n", esTextMissing,
       AfterEndMark(2)},
      {"a 26 at the start of a line",
       "a\nb\n\x1A"
       "c",
       "a\r\nb\r\n", esTextMissing, AfterEndMark(3)},
      {"a 26 first",
       "\x1A"
       "a",
       "\r\n", esTextMissing, AfterEndMark(1)},
      {"a lone CR before the 26 starts no line",
       "a\n\r\x1A"
       "c",
       "a\r\n\r\n", esTextMissing,
       AfterEndMark(2) + "vdrl: in.xml: символ CR без LF удалён в строке 2\n"},
      {"a blank is text", "a\x1A ", "a\r\n", esTextMissing, AfterEndMark(1)},
      {"a byte that is not UTF-8 is text", "a\x1A\xD0", "a\r\n", esTextMissing, AfterEndMark(1)},
      {"text only after padding that crosses every buffer", "a\x1A" + padding + "x", "a\r\n",
       esTextMissing, AfterEndMark(1)},
      {"the old end-of-file mark, a line end, padding", "a\r\n\x1A\r\n\x1A" + padding, "a\r\n",
       esComplete, ""},
      {"a 26 that ends the file", "a\nb\x1A", "a\r\nb\r\n", esComplete, ""},
      {"emptied lines and input after the 26: both told",
       "\xD0\nok\x1A"
       "x",
       "\r\nok\r\n", esTextMissing, EmptiedLine1 + AfterEndMark(2)},
  };
  ConvertEachNoted(cases);
}

// What follows the 26 is read only until the first byte that decides, in reads of whatever
// size come (a pipe): the rest of the input is left unread.
TEST_F(ConversionTest, ReadsPastA26OnlyUntilTheFirstByteThatDecides) {
  const std::string rest = std::string(1000, 'y');
  for (const TWay& way : Ways) {
    SCOPED_TRACE(way.name);
    const auto fresh = FreshHost();
    SetUpWay(*fresh, way);
    fresh->readLimit = 1;
    EXPECT_EQ(ConvertOn(*fresh, "a\x1A\n\n\nx" + rest, esTextMissing), "a\r\n");
    size_t reads = 0;
    for (const auto& call : fresh->CallsOf("Read")) reads += call.count > 0;
    EXPECT_LE(reads, 6u) << "read on past the x";
    EXPECT_EQ(fresh->CallsOf("ConfirmDataEnd").size(), 1u);
  }
}

// From a pipe or a device, bytes after a 26 that decide nothing are read no further than
// EndMarkLookLimit (a writer of /dev/zero never ends): then status 2 and a note that the
// input was not read to its end. A disk file is read to its end. Before the look reads on,
// which may wait for a pipe's writer, the lines converted are written out.
TEST_F(ConversionTest, ReadsAPipePastA26NoFurtherThanItsLimit) {
  const std::string unread = "vdrl: in.xml: данные после байта 26 (Ctrl-Z) в строке 1 " +
                             Text(EndMarkNote::Unread).substr(1) + "\n";
  const std::string below(EndMarkLookLimit - 4096, '\0');
  const std::string above(EndMarkLookLimit + 4096, '\0');
  const struct {
    const char* reason;
    platform::TFileType type;
    std::string after;  // after the 26
    TExitStatus status;
    std::string err;
  } rows[] = {
      {"a pipe, text below the limit", platform::ftPipe, below + "x", esTextMissing,
       AfterEndMark(1)},
      {"a pipe, text past the limit", platform::ftPipe, above + "x", esTextMissing, unread},
      {"a pipe, only zeros past the limit", platform::ftPipe, above, esTextMissing, unread},
      {"a pipe, only zeros below the limit", platform::ftPipe, below, esComplete, ""},
      {"a device, text past the limit", platform::ftChar, above + "x", esTextMissing, unread},
      {"a file, text past the limit", platform::ftDisk, above + "x", esTextMissing,
       AfterEndMark(1)},
      {"a file, only zeros past the limit", platform::ftDisk, above, esComplete, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    const auto fresh = FreshHost();
    SetUpWay(*fresh, {"", true, 128, DefaultHeldLineBytes, row.type});
    fresh->readLimit = 4096;
    EXPECT_EQ(ConvertOn(*fresh, "a\x1A" + row.after, row.status), "a\r\n");
    EXPECT_EQ(fresh->standardError, row.err);
    size_t read = 0;
    for (const auto& call : fresh->CallsOf("Read")) read += call.count;
    if (row.type != platform::ftDisk) {
      EXPECT_LE(read, 128 + EndMarkLookLimit) << "read on past the limit";
    }
    // The output's one write comes before the first read after the one that met the 26.
    const std::vector<std::string> names = fresh->CallNames();
    const auto firstWrite = std::find(names.begin(), names.end(), "Write");
    const auto secondRead =
        std::find(std::find(names.begin(), names.end(), "Read") + 1, names.end(), "Read");
    EXPECT_LT(firstWrite - names.begin(), secondRead - names.begin())
        << "the look read on before the output was written";
  }
}

// A read past the 26 that fails is a failure of the run: what follows is not known.
TEST_F(ConversionTest, AFailedReadPastA26FailsTheRun) {
  host.files["in.xml"].content = "a\x1A" + std::string(1000, '\n') + "x";
  host.FailCall("Read", 2, platform::ecAccessDenied);  // the first is all line 1's
  EXPECT_EQ(Run({"in.xml", "out.xml"}), "File access denied");
  EXPECT_EQ(host.exitStatus, esFailed);
  EXPECT_EQ(host.files["out.xml"].content, "a\r\n");
  EXPECT_EQ(host.standardError, "");
}

// An output that opens with markup but has no declaration is read as UTF-8 by every XML
// parser: where it holds a byte above 0x7F, one line says so and names --xml. Bytes and
// status stay.
TEST_F(ConversionTest, TellsOfAMarkupOutputThatDoesNotDeclareItsEncoding) {
  const std::string ya = "\xD0\xAF";  // Я, 0xDF in Windows-1251
  const std::string bom = "\xEF\xBB\xBF";
  const std::string many = Times("<b>a</b>\n", 60);
  const std::string many1251 = Times("<b>a</b>\r\n", 60);
  const std::vector<TNotedCase> cases = {
      {"an element", "<r>" + ya + "</r>", "<r>\xDF</r>\r\n", esComplete, Undeclared},
      {"a comment", "<!-- " + ya + " -->", "<!-- \xDF -->\r\n", esComplete, Undeclared},
      {"a name opening with _, the byte on line 2", "<_a>\n" + ya, "<_a>\r\n\xDF\r\n", esComplete,
       Undeclared},
      {"a name opening with :", "<:a/>" + ya, "<:a/>\xDF\r\n", esComplete, Undeclared},
      {"a Cyrillic name", "<" + ya + "/>", "<\xDF/>\r\n", esComplete, Undeclared},
      {"a line 1 of two bytes", "<a\n" + ya, "<a\r\n\xDF\r\n", esComplete, Undeclared},
      {"the mark is gone from line 1 as written", bom + "<r>" + ya + "</r>", "<r>\xDF</r>\r\n",
       esComplete, Undeclared},
      // Past the 128 bytes that the look at line 1 reads, line 1 may stream.
      {"a long line 1", "<r>" + std::string(200, 'a') + ya,
       "<r>" + std::string(200, 'a') + "\xDF\r\n", esComplete, Undeclared},
      {"a long line 1 with a declaration", "<?xml version='1.0'?>" + std::string(200, ' ') + ya,
       "<?xml version='1.0' encoding=\"windows-1251\"?>" + std::string(200, ' ') + "\xDF\r\n",
       esComplete, ""},
      {"the byte far on, after many write-outs", "<r>\n" + many + ya,
       "<r>\r\n" + many1251 + "\xDF\r\n", esComplete, Undeclared},
      {"a declaration", "<?xml version=\"1.0\"?>\n<r>" + ya + "</r>",
       "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<r>\xDF</r>\r\n", esComplete, ""},
      {"a declaration opened by a tab", "<?xml\tversion=\"1.0\"?><r>" + ya + "</r>",
       "<?xml\tversion=\"1.0\" encoding=\"windows-1251\"?><r>\xDF</r>\r\n", esComplete, ""},
      {"another processing instruction", "<?pi x?><r>" + ya + "</r>", "<?pi x?><r>\xDF</r>\r\n",
       esComplete, ""},
      {"only ASCII out", "<r>abc</r>\n<b/>", "<r>abc</r>\r\n<b/>\r\n", esComplete, ""},
      {"substitutes are ASCII", "<r>\xC3\xA9 \xE2\x82\xBD</r>", "<r>e ?</r>\r\n", esComplete,
       "vdrl: in.xml: 2 символа, которых нет в Windows-1251, заменены, первый — U+00E9 é в строке "
       "1 (с "
       "--xml они "
       "сохранятся ссылками &#N;)\n"},
      {"text first", ya + "<r/>", "\xDF<r/>\r\n", esComplete, ""},
      {"a blank first", " <r>" + ya + "</r>", " <r>\xDF</r>\r\n", esComplete, ""},
      {"a digit after <", "<1>" + ya, "<1>\xDF\r\n", esComplete, ""},
      {"< alone", "<\n" + ya, "<\r\n\xDF\r\n", esComplete, ""},
      {"line 1 emptied opens with nothing", "<r>\xD0\n<b>" + ya + "</b>", "\r\n<b>\xDF</b>\r\n",
       esTextMissing, EmptiedLine1},
      {"an emptied line 1 opens with nothing; a 26",
       "<r>\xD0\n<r>" + ya +
           "\x1A"
           "x",
       "\r\n<r>\xDF\r\n", esTextMissing, EmptiedLine1 + AfterEndMark(2)},
      // A line that does not decode, sent straight out and cut back, takes back what it
      // wrote out: its own bytes above 0x7F too. Past the 128 bytes of the look at line 1,
      // so that it streams.
      {"the only bytes above 0x7F in a line cut back", "<r>\n" + Times(ya, 100) + "\xD0\n</r>",
       "<r>\r\n\r\n</r>\r\n", esTextMissing,
       "vdrl: in.xml: строка 2 не в кодировке UTF-8 и записана пустой\n"},
      {"a byte above 0x7F before a line cut back",
       "<r>" + ya + "\n" + Times(ya, 100) + "\xD0\n</r>", "<r>\xDF\r\n\r\n</r>\r\n", esTextMissing,
       "vdrl: in.xml: строка 2 не в кодировке UTF-8 и записана пустой\n" + Undeclared},
      {"a byte above 0x7F after a line cut back", "<r>\n" + Times(ya, 100) + "\xD0\n</r>" + ya,
       "<r>\r\n\r\n</r>\xDF\r\n", esTextMissing,
       "vdrl: in.xml: строка 2 не в кодировке UTF-8 и записана пустой\n" + Undeclared},
      {"a 26 and an undeclared output",
       "<r>" + ya +
           "\x1A"
           "x",
       "<r>\xDF\r\n", esTextMissing, AfterEndMark(1) + Undeclared},
  };
  ConvertEachNoted(cases);
}

// Without a standard error (the Windows program) nothing is said; the statuses are the same.
TEST_F(ConversionTest, SaysNothingOfNotesWithoutAStandardError) {
  host.hasStandardError = false;
  EXPECT_EQ(Convert("<r>\xD0\xAF\x1A"
                    "x",
                    esTextMissing),
            "<r>\xDF\r\n");
  EXPECT_EQ(host.standardError, "");
  EXPECT_TRUE(host.messages.empty());
}

// The table is made from the host's conversion once, before the output is touched: a host
// that cannot narrow fails the run there, and no line is narrowed by it later.
TEST_F(ConversionTest, AHostThatCannotNarrowFailsTheRunBeforeTheOutput) {
  host.files["in.xml"].content = "a\nb\nc";
  host.FailCall("NarrowUnits", 1, 87);
  EXPECT_EQ(Run({"in.xml", "out.xml"}), "I/O error 87");
  EXPECT_EQ(host.exitStatus, esFailed);
  EXPECT_EQ(host.CallsOf("OpenInput").size(), 1u);
  EXPECT_TRUE(host.CallsOf("CreateOutput").empty()) << "the output was opened";
  EXPECT_EQ(host.CallsOf("NarrowUnits").size(), 1u);
}

// A failure outranks emptied lines: the output is incomplete, which matters more.
TEST_F(ConversionTest, AFailureAfterAnEmptiedLineGivesStatusOne) {
  host.files["in.xml"].content = "\xD0\n" + std::string(300, 'a') + "\n";
  host.FailCall("Write", 2, platform::ecDiskFull);
  EXPECT_EQ(Run({"in.xml", "out.xml"}), "I/O error 112");
  EXPECT_EQ(host.exitStatus, esFailed);
}

// Line 1 is held whole, for its rules; the lines after it stream past.
TEST_F(ConversionTest, KeepsTheFirstLinesPrefixAndTheSearchedDeclaration) {
  Convert("\xEF\xBB\xBF<?xml?>\nnext");
  EXPECT_EQ(LinePrefix, "\xEF\xBB\xBF");
  EXPECT_EQ(DeclarationText, "encoding=\"UTF-8\"");
  EXPECT_EQ(CurrentLine, "<?xml?>");
}

struct TFailureCase {
  const char* reason;
  std::vector<std::string> words;
  std::string message;
  bool outputCreated;
};

TEST_F(ConversionTest, RefusesWithTheDriversOwnMessages) {
  const std::string longPath(ChannelNameSize, 'o');
  const std::vector<TFailureCase> cases = {
      {"no words", {}, Text(Utf8Messages.usage), false},
      {"one word", {"in.xml"}, Text(Utf8Messages.usage), false},
      {"three words", {"in.xml", "out.xml", "more.xml"}, Text(Utf8Messages.usage), false},
      {"empty words do not count", {"in.xml", ""}, Text(Utf8Messages.usage), false},
      {"missing input", {"none.xml", "out.xml"}, Text(Utf8Messages.notFound) + "none.xml", false},
      {"input is a folder, which is the reason",
       {"folder", "out.xml"},
       Text(Utf8Messages.notFound) + "folder (" + Text(Reasons::Folder) + ")",
       false},
      {"same path twice", {"in.xml", "in.xml"}, Text(Utf8Messages.cannotWrite) + "in.xml", false},
      {"output path too long, which is the reason",
       {"in.xml", longPath},
       Text(Utf8Messages.cannotWrite) + longPath + " (" + Text(Reasons::PathTooLong) + ")",
       false},
      {"output is a folder",
       {"in.xml", "folder"},
       Text(Utf8Messages.cannotWrite) + "folder",
       false},
  };
  for (const TFailureCase& row : cases) {
    SCOPED_TRACE(row.reason);
    const auto fresh = FreshHost();
    fresh->files["in.xml"].content = "keep\n";
    fresh->files["folder"].directory = true;
    EXPECT_EQ(RunOn(*fresh, row.words), row.message);
    EXPECT_EQ(fresh->exitStatus, esFailed);
    EXPECT_EQ(fresh->files["in.xml"].content, "keep\n");
    EXPECT_EQ(fresh->files.count("out.xml"), row.outputCreated ? 1u : 0u);
    EXPECT_TRUE(fresh->CallsOf("Write").empty());
    EXPECT_EQ(fresh->OpenHandleCount(), 0u);
    const auto line = fresh->CallsOf("WriteReport");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].data, "vdrl|" + row.message);
    EXPECT_TRUE(fresh->boxes.empty()) << "a command shows no box";
    // Where a path follows the message, the box is told which bytes it holds.
    std::string word;
    if (row.message.rfind(Text(Utf8Messages.cannotWrite), 0) == 0) {
      word = row.words[1];
    } else if (row.message != Text(Utf8Messages.usage)) {
      word = row.words[0];
    }
    EXPECT_EQ(fresh->messageWords, std::vector<std::string>{word});
  }
}

// An input whose line 1 shows that it is not UTF-8 is refused once it is open, before the
// output is created or emptied; the reason follows the message.
TEST_F(ConversionTest, RefusesAnInputWhoseLineOneIsNotUtf8) {
  struct TRefusalCase {
    const char* reason;
    std::string input;
    std::string why;
  };
  const std::string bom = "\xEF\xBB\xBF";
  const std::string nul(1, '\0');
  const std::string declared = Text(Reasons::Declared);
  const std::vector<TRefusalCase> cases = {
      {"the UTF-16LE mark", std::string("\xFF\xFE<\0a\0>\0", 8), Text(Reasons::Utf16LeMark)},
      {"the UTF-16BE mark", std::string("\xFE\xFF\0<\0a", 6), Text(Reasons::Utf16BeMark)},
      {"the UTF-32LE mark", std::string("\xFF\xFE\0\0<\0\0\0", 8), Text(Reasons::Utf32LeMark)},
      {"the UTF-32BE mark", std::string("\0\0\xFE\xFF\0\0\0<", 8), Text(Reasons::Utf32BeMark)},
      {"the UTF-16LE mark before an LF", std::string("\xFF\xFE\n\0", 4),
       Text(Reasons::Utf16LeMark)},
      {"UTF-16LE without a mark", std::string("<\0a\0>\0\n\0", 8), Text(Reasons::NulByte)},
      {"UTF-16BE without a mark: line 1 is a byte 0", std::string("\0\n\0<", 4),
       Text(Reasons::NulByte)},
      {"a byte 0 as the 128th byte of line 1", std::string(127, 'a') + nul, Text(Reasons::NulByte)},
      {"a byte 0 before a CR LF", "ab" + nul + "\r\n<a/>\n", Text(Reasons::NulByte)},
      {"another encoding declared", "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<a/>",
       declared + "windows-1251"},
      {"after the UTF-8 mark, single quotes, blanks, CR LF",
       bom + "<?xml version='1.0' encoding = 'KOI8-R' ?>\r\n<a/>", declared + "KOI8-R"},
      {"a declaration that does not close on line 1",
       "<?xml version=\"1.0\" encoding=\"UTF-16\"\n?>", declared + "UTF-16"},
      {"an encoding that is no name is not shown", "<?xml version=\"1.0\" encoding=\"\xCF\xF0\"?>",
       Text(Reasons::DeclaredOther)},
      {"an empty encoding", "<?xml version=\"1.0\" encoding=\"\"?>", Text(Reasons::DeclaredOther)},
      // A parser takes a CR for a blank; the conversion drops it. Either reading is refused.
      {"a CR as the blank after <?xml", "<?xml\rversion=\"1.0\" encoding=\"KOI8-R\"?>\n<a/>",
       declared + "KOI8-R"},
      {"a CR inside the attribute's name", "<?xml version='1.0' encod\ring='KOI8-R'?>\n<a/>",
       declared + "KOI8-R"},
      {"a CR inside the encoding's name", "<?xml version='1.0' encoding='KOI\r8-R'?>\r\n<a/>",
       declared + "KOI8-R"},
      {"a CR inside the UTF-8 mark",
       "\xEF\xBB\r\xBF<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<a/>",
       declared + "windows-1251"},
      {"a CR inside <?xml", "<?x\rml version=\"1.0\" encoding=\"KOI8-R\"?>", declared + "KOI8-R"},
  };
  const std::vector<TWay> ways = {Ways.front(), Ways[3]};
  for (const TWay& way : ways)
    for (const TRefusalCase& row : cases) {
      SCOPED_TRACE(std::string(row.reason) + ", " + way.name);
      const auto fresh = FreshHost();
      SetUpWay(*fresh, way);
      fresh->files["in.xml"].content = row.input;
      fresh->files["out.xml"].content = "keep";
      EXPECT_EQ(RunOn(*fresh, {"in.xml", "out.xml"}),
                Text(Utf8Messages.notUtf8) + "in.xml (" + row.why + ")");
      EXPECT_EQ(fresh->messageWords, std::vector<std::string>{"in.xml"});
      EXPECT_EQ(fresh->exitStatus, esFailed);
      EXPECT_EQ(fresh->CallsOf("OpenInput").size(), 1u);
      EXPECT_TRUE(fresh->CallsOf("CreateOutput").empty()) << "the output was opened";
      EXPECT_EQ(fresh->files["out.xml"].content, "keep");
      EXPECT_EQ(fresh->files["in.xml"].content, row.input);
      EXPECT_EQ(fresh->OpenHandleCount(), 0u);
    }
}

// Only line 1, and only its first 128 bytes (the channel's buffer), is looked at; every
// other input converts as it always has.
TEST_F(ConversionTest, ConvertsAnInputWhoseLineOneShowsNothingElse) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string nul(1, '\0');
  const std::string koi8 = "<?xml version=\"1.0\" encoding=\"KOI8-R\"?>";
  const std::string wide = std::string(100, ' ');  // the value is cut at byte 128
  const std::vector<TConvertCase> cases = {
      {"UTF8 declared", "<?xml version='1.0' encoding='utf8'?>\n<a/>",
       "<?xml version='1.0' encoding='windows-1251'?>\r\n<a/>\r\n"},
      {"US-ASCII declared", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>",
       "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>\r\n"},
      {"ascii declared, after the UTF-8 mark", bom + "<?xml version='1.0' encoding='ascii'?>",
       "<?xml version='1.0' encoding='ascii'?>\r\n"},
      {"no encoding declared", "<?xml version=\"1.0\"?>",
       "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n"},
      {"a declaration that is not at the start of line 1", " " + koi8, " " + koi8 + "\r\n"},
      {"another encoding declared on line 2", "<a>\n" + koi8, "<a>\r\n" + koi8 + "\r\n"},
      {"an encoding whose value ends past line 1's first 128 bytes",
       "<?xml version=\"1.0\"" + wide + "encoding=\"KOI8-R\"?>",
       "<?xml version=\"1.0\"" + wide + "encoding=\"KOI8-R\"?>\r\n"},
      {"a CR inside a UTF-8 declaration", "<?xml version='1.0' encod\ring='UTF-8'?>",
       "<?xml version='1.0' encoding='windows-1251'?>\r\n"},
      {"a byte 0 on line 2", "<a>\n" + nul + "\n", "<a>\r\n" + nul + "\r\n"},
      {"a byte 0 as the 129th byte of line 1", std::string(128, 'a') + nul,
       std::string(128, 'a') + nul + "\r\n"},
      {"a byte 0 after a 26 that ends the data", "a\x1A" + nul, "a\r\n"},
      {"a lone FF is no mark: emptied", "\xFF\n<a/>", "\r\n<a/>\r\n", esTextMissing},
      {"Windows-1251 without a declaration: emptied", "\xCF\xF0\n<a/>", "\r\n<a/>\r\n",
       esTextMissing},
  };
  ConvertEach(cases);
}

// The look at line 1 goes through the channel's buffer: what it read is converted, however
// few bytes each read delivers (a pipe), and nothing is read twice.
TEST_F(ConversionTest, ConvertsTheBytesItLookedAtWhateverEachReadDelivers) {
  const std::string input = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>" +
                            std::string(300, 'x') + "</a>\n";
  const std::string output = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<a>" +
                             std::string(300, 'x') + "</a>\r\n";
  for (uint32_t limit : {1u, 2u, 5u, 127u, 128u}) {
    SCOPED_TRACE("reads of at most " + std::to_string(limit) + " bytes");
    const auto fresh = FreshHost();
    fresh->readLimit = limit;
    fresh->files["in.xml"].content = input;
    EXPECT_EQ(RunOn(*fresh, {"in.xml", "out.xml"}), "");
    EXPECT_EQ(fresh->files["out.xml"].content, output);
    size_t read = 0;
    for (const auto& call : fresh->CallsOf("Read")) read += call.count;
    EXPECT_GE(read, input.size());
  }
}

// Where the program has a standard error, status 2 comes with one line that tells how many
// lines came out empty, in the form of Russian that the count takes, and the first.
TEST_F(ConversionTest, TellsHowManyLinesCameOutEmptyAndWhichFirst) {
  struct TNoteCase {
    unsigned count;
    std::string note;
  };
  const std::string few = " строки не в кодировке UTF-8 записаны пустыми, первая — строка 3\n";
  const std::string many = " строк не в кодировке UTF-8 записаны пустыми, первая — строка 3\n";
  const std::string one = " строка не в кодировке UTF-8 записана пустой, первая — строка 3\n";
  const std::vector<TNoteCase> cases = {
      {1, "vdrl: in.xml: строка 3 не в кодировке UTF-8 и записана пустой\n"},
      {2, "vdrl: in.xml: 2" + few},
      {4, "vdrl: in.xml: 4" + few},
      {5, "vdrl: in.xml: 5" + many},
      {11, "vdrl: in.xml: 11" + many},
      {12, "vdrl: in.xml: 12" + many},
      {14, "vdrl: in.xml: 14" + many},
      {21, "vdrl: in.xml: 21" + one},
      {22, "vdrl: in.xml: 22" + few},
      {100, "vdrl: in.xml: 100" + many},
      {101, "vdrl: in.xml: 101" + one},
      {111, "vdrl: in.xml: 111" + many},
      {112, "vdrl: in.xml: 112" + many},
      {124, "vdrl: in.xml: 124" + few},
  };
  for (const TWay& way : Ways) {
    for (const TNoteCase& row : cases) {
      SCOPED_TRACE(std::to_string(row.count) + ", " + way.name);
      const auto fresh = FreshHost();
      SetUpWay(*fresh, way);
      std::string input = "ok\n\n";  // an empty line loses nothing
      for (unsigned i = 0; i < row.count; ++i) input += "\xD0\nok\n";
      fresh->files["in.xml"].content = input;
      EXPECT_EQ(RunOn(*fresh, {"in.xml", "out.xml"}), "");
      EXPECT_EQ(fresh->exitStatus, esTextMissing);
      EXPECT_EQ(fresh->standardError, NoteFor(way, row.note));
    }
  }
}

TEST_F(ConversionTest, SaysNothingOfEmptiedLinesWithoutAStandardError) {
  host.hasStandardError = false;
  EXPECT_EQ(Convert("ok\n\xD0\n", esTextMissing), "ok\r\n\r\n");
  EXPECT_EQ(host.standardError, "");
  EXPECT_TRUE(host.CallsOf("Write").size() == 1u) << "only the output is written";
  EXPECT_TRUE(host.messages.empty());
}

TEST_F(ConversionTest, SaysNothingMoreOnStandardErrorWhenNoLineCameOutEmpty) {
  EXPECT_EQ(Convert("ok\n\nok\n"), "ok\r\n\r\nok\r\n");
  EXPECT_TRUE(host.CallsOf("StandardError").empty());
  EXPECT_EQ(host.standardError, "");
}

// The reason after a failed open: a rule of the host's own, in the program's words, or the
// host's words for the error.
TEST_F(ConversionTest, TellsWhyAnOpenFailed) {
  struct TOpenReasonCase {
    const char* reason;
    const char* open;  // the open that fails
    int32_t code;
    platform::TRefusal refusal;
    std::string message;
  };
  const std::string cannotRead = Text(Utf8Messages.cannotRead) + "in.xml (";
  const std::string cannotWrite = Text(Utf8Messages.cannotWrite) + "out.xml (";
  const std::vector<TOpenReasonCase> cases = {
      {"the input locked by a writer", "OpenInput", platform::ecSharingViolation,
       platform::rfLockedElsewhere, cannotRead + Text(Reasons::LockedElsewhere) + ")"},
      {"the output is the input", "CreateOutput", platform::ecSharingViolation,
       platform::rfHeldHere, cannotWrite + Text(Reasons::HeldHere) + ")"},
      {"the output locked by another run", "CreateOutput", platform::ecSharingViolation,
       platform::rfLockedElsewhere, cannotWrite + Text(Reasons::LockedElsewhere) + ")"},
      {"the output read-only", "CreateOutput", platform::ecAccessDenied, platform::rfReadOnly,
       cannotWrite + Text(Reasons::ReadOnly) + ")"},
      {"the input a device", "OpenInput", platform::ecAccessDenied, platform::rfDevice,
       cannotRead + Text(Reasons::Device) + ")"},
      {"the output a device", "CreateOutput", platform::ecAccessDenied, platform::rfDevice,
       cannotWrite + Text(Reasons::Device) + ")"},
      {"the host's words", "CreateOutput", platform::ecPathNotFound, platform::rfNone,
       cannotWrite + "No such file or directory)"},
      {"no words, no rule", "CreateOutput", platform::ecAccessDenied, platform::rfNone,
       Text(Utf8Messages.cannotWrite) + "out.xml"},
  };
  for (const TOpenReasonCase& row : cases) {
    SCOPED_TRACE(row.reason);
    const auto fresh = FreshHost();
    fresh->files["in.xml"].content = "keep\n";
    fresh->errorDescriptions = {{platform::ecPathNotFound, "No such file or directory"}};
    if (row.refusal != platform::rfNone) fresh->refusals = {{row.code, row.refusal}};
    fresh->FailCall(row.open, 1, row.code);
    EXPECT_EQ(RunOn(*fresh, {"in.xml", "out.xml"}), row.message);
    EXPECT_EQ(
        fresh->messageWords,
        std::vector<std::string>{std::string(row.open) == "OpenInput" ? "in.xml" : "out.xml"});
    EXPECT_EQ(fresh->exitStatus, esFailed);
  }
}

// One word asking for help or the version is answered where the host has a standard
// output; everywhere else every word count but two is the usage failure.
TEST_F(ConversionTest, AnswersHelpAndVersionWhereTheHostHasAStandardOutput) {
  struct TQuestionCase {
    const char* reason;
    std::vector<std::string> words;
    bool hasStandardOutput;
    std::string answer;   // on standard output
    std::string message;  // reported
    TExitStatus status;
  };
  const std::string help = Text(CommandHelp);
  const std::string version = "vandrel " + Text(VANDREL_VERSION) + "\n";
  const std::vector<TQuestionCase> cases = {
      {"--help", {"--help"}, true, help, "", esComplete},
      {"-h", {"-h"}, true, help, "", esComplete},
      {"--version", {"--version"}, true, version, "", esComplete},
      {"no standard output, no box: the usage failure",
       {"--help"},
       false,
       "",
       Text(Utf8Messages.usage),
       esFailed},
      {"no standard output, version", {"--version"}, false, "", Text(Utf8Messages.usage), esFailed},
      {"another word", {"--HELP"}, true, "", Text(Utf8Messages.usage), esFailed},
      {"two words are two paths",
       {"--version", "out.xml"},
       true,
       "",
       Text(Utf8Messages.notFound) + "--version",
       esFailed},
      {"two words are two paths, help second", {"in.xml", "--help"}, true, "", "", esComplete},
  };
  for (const TQuestionCase& row : cases) {
    SCOPED_TRACE(row.reason);
    const auto fresh = FreshHost();
    fresh->files["in.xml"].content = "a\n";
    fresh->hasStandardOutput = row.hasStandardOutput;
    EXPECT_EQ(RunOn(*fresh, row.words), row.message);
    EXPECT_EQ(fresh->standardOutput, row.answer);
    EXPECT_EQ(fresh->exitStatus, row.status);
    if (!row.answer.empty()) {
      EXPECT_EQ(PendingIoError, 0);
      EXPECT_TRUE(fresh->CallsOf("OpenInput").empty());
      EXPECT_TRUE(fresh->CallsOf("CreateOutput").empty());
      EXPECT_TRUE(fresh->CallsOf("LookUp").empty());
    }
  }
}

// Each program fails with its own messages: the line on standard error (which the
// windowless program writes only where it is redirected: the host decides) in every one,
// the box in the windowless program alone, and there only where someone can see it, on a
// visible window station outside the services' session 0. Elsewhere the box would hold
// the run for ever; the status is 1 all the same.
TEST_F(ConversionTest, ShowsTheBoxOnlyWhereSomeoneCanSeeIt) {
  struct TBoxCase {
    const char* reason;
    platform::TProgramKind kind;
    bool stationVisible;
    uint32_t session;
    bool box;
  };
  const std::vector<TBoxCase> cases = {
      {"the windowless program at a user's desktop", platform::pkWindowless, true, 1, true},
      {"a later session", platform::pkWindowless, true, 2, true},
      {"a window station that is not visible", platform::pkWindowless, false, 1, false},
      {"session 0, a service's", platform::pkWindowless, true, 0, false},
      {"both", platform::pkWindowless, false, 0, false},
      {"the console program", platform::pkConsole, true, 1, false},
      {"a command", platform::pkCommand, true, 1, false},
  };
  const std::string reason = Text(Reasons::Utf16LeMark);
  for (const TBoxCase& row : cases) {
    SCOPED_TRACE(row.reason);
    const auto fresh = FreshHost();
    fresh->programKind = row.kind;
    fresh->windowStationVisible = row.stationVisible;
    fresh->sessionId = row.session;
    fresh->files["in.xml"].content = "\xFF\xFE<\0a\0";
    const TMessageSet& messages = row.kind == platform::pkWindowless ? Windows1251Messages
                                  : row.kind == platform::pkConsole  ? ConsoleMessages
                                                                     : Utf8Messages;
    const std::string text = Text(messages.notUtf8) + "in.xml";
    EXPECT_EQ(RunOn(*fresh, {"in.xml", "out.xml"}), text + " (" + reason + ")");
    EXPECT_EQ(fresh->messageWords, Names{"in.xml"});
    EXPECT_EQ(fresh->exitStatus, esFailed);
    EXPECT_EQ(fresh->files.count("out.xml"), 0u);
    if (row.box) {
      EXPECT_EQ(fresh->boxes, Names{text + "\n" + reason}) << "the reason below the message";
      EXPECT_EQ(fresh->boxStyles, std::vector<uint32_t>{ReportStyle});
      // The line goes first: a log has it while the box waits.
      const Names calls = fresh->CallNames();
      const auto line = std::find(calls.begin(), calls.end(), "WriteReport");
      EXPECT_LT(line - calls.begin(),
                std::find(calls.begin(), calls.end(), "ShowBox") - calls.begin());
    } else {
      EXPECT_TRUE(fresh->boxes.empty());
    }
  }
}

// A failure without a reason shows the message alone, in the box too; the usage is the
// program's own, naming its own file.
TEST_F(ConversionTest, TheBoxShowsTheMessageAloneWhereNoReasonIsKnown) {
  host.programKind = platform::pkWindowless;
  EXPECT_EQ(Run({"a", "b", "c"}), Text(Windows1251Messages.usage));
  EXPECT_EQ(host.boxes, Names{Text(Windows1251Messages.usage)});
  host.programKind = platform::pkConsole;
  host.boxes.clear();
  host.messages.clear();
  ClearRunGlobals();
  EXPECT_EQ(Run({"a", "b", "c"}), Text(ConsoleMessages.usage));
  EXPECT_TRUE(host.boxes.empty());
}

// --help and --version: the windowless program answers in an information box (status 0, no
// file touched), the help naming the readme beside the program; where no one could see the
// box it is left out, with status 0 all the same. The console program answers on standard
// output, as a command does.
TEST_F(ConversionTest, AnswersHelpInABoxOrOnTheConsoleProgramsOutput) {
  struct TAnswerCase {
    const char* reason;
    platform::TProgramKind kind;
    bool stationVisible;
    std::string word;
    std::string box;     // shown, if any
    std::string answer;  // on standard output
  };
  const std::string folder = "C:\\Program Files\\vandrel\\";
  const std::string readme = folder + "readme.txt";
  const std::string version = "vandrel " + Text(VANDREL_VERSION);
  const std::vector<TAnswerCase> cases = {
      {"help in a box", platform::pkWindowless, true, "--help", Text(WindowlessHelp) + readme, ""},
      {"-h in a box", platform::pkWindowless, true, "-h", Text(WindowlessHelp) + readme, ""},
      {"the version in a box", platform::pkWindowless, true, "--version", version, ""},
      {"no box where no one sees it", platform::pkWindowless, false, "--help", "", ""},
      {"the console's help", platform::pkConsole, true, "--help", "",
       Text(ConsoleHelp) + readme + "\n"},
      {"the console's version", platform::pkConsole, true, "--version", "", version + "\n"},
  };
  for (const TAnswerCase& row : cases) {
    SCOPED_TRACE(row.reason);
    const auto fresh = FreshHost();
    fresh->programKind = row.kind;
    fresh->windowStationVisible = row.stationVisible;
    fresh->hasStandardOutput = row.kind != platform::pkWindowless;
    fresh->moduleFileName = folder + "vandrel.exe";
    EXPECT_EQ(RunOn(*fresh, {row.word}), "");
    EXPECT_EQ(fresh->exitStatus, esComplete);
    EXPECT_EQ(fresh->boxes, row.box.empty() ? Names{} : Names{row.box});
    if (!row.box.empty()) {
      EXPECT_EQ(fresh->boxStyles, std::vector<uint32_t>{AnswerStyle});
      // The path is shown as the host gave it, whatever the box's own encoding.
      EXPECT_EQ(fresh->boxWords, Names{row.word == "--version" ? "" : readme});
    }
    EXPECT_EQ(fresh->standardOutput, row.answer);
    EXPECT_TRUE(fresh->CallsOf("OpenInput").empty());
    EXPECT_TRUE(fresh->CallsOf("CreateOutput").empty());
    EXPECT_TRUE(fresh->CallsOf("LookUp").empty());
  }
}

TEST_F(ConversionTest, AnAnswerThatCannotBeWrittenIsReported) {
  host.FailCall("Write", 1, platform::ecDiskFull);
  EXPECT_EQ(Run({"--help"}), "I/O error 112");
  EXPECT_EQ(host.exitStatus, esFailed);
}

TEST_F(ConversionTest, ReplacesEveryFailureOfAnOpenByItsOwnMessage) {
  struct TOpenCase {
    const char* reason;
    const char* open;  // the open that fails
    int32_t code;
    std::string message;
  };
  const std::vector<TOpenCase> cases = {
      {"input access denied", "OpenInput", 5, Text(Utf8Messages.cannotRead) + "in.xml"},
      {"input held by a writer", "OpenInput", 32, Text(Utf8Messages.cannotRead) + "in.xml"},
      {"output folder missing", "CreateOutput", 3, Text(Utf8Messages.cannotWrite) + "out.xml"},
      {"output read-only", "CreateOutput", 5, Text(Utf8Messages.cannotWrite) + "out.xml"},
  };
  for (const TOpenCase& row : cases) {
    SCOPED_TRACE(row.reason);
    const auto fresh = FreshHost();
    fresh->files["in.xml"].content = "keep\n";
    fresh->FailCall(row.open, 1, row.code);
    EXPECT_EQ(RunOn(*fresh, {"in.xml", "out.xml"}), row.message);
    EXPECT_EQ(fresh->exitStatus, esFailed);
    EXPECT_EQ(fresh->files.count("out.xml"), 0u);
    EXPECT_EQ(fresh->OpenHandleCount(), 0u);
  }
}

TEST_F(ConversionTest, AnOutputOfUnknownKindIsACannotWrite) {
  host.files["in.xml"].content = "a";
  host.files["out.xml"].type = platform::ftUnknown;
  EXPECT_EQ(Run({"in.xml", "out.xml"}), Text(Utf8Messages.cannotWrite) + "out.xml");
}

TEST_F(ConversionTest, AReadFailureKeepsTheLinesBeforeIt) {
  struct TReadCase {
    const char* reason;
    std::string input;
    std::string output;
  };
  const std::string line1 = std::string(200, 'a');
  // The third read, of bytes 256 on, fails.
  const std::vector<TReadCase> cases = {
      {"while asking for the end", line1 + "\n" + std::string(54, 'b') + "\nccc\n",
       line1 + "\r\n" + std::string(54, 'b') + "\r\n"},
      {"inside a line", line1 + "\n" + std::string(100, 'b') + "\nccc\n", line1 + "\r\n"},
  };
  for (const TReadCase& row : cases) {
    SCOPED_TRACE(row.reason);
    const auto fresh = FreshHost();
    fresh->files["in.xml"].content = row.input;
    fresh->FailCall("Read", 3, 23);
    EXPECT_EQ(RunOn(*fresh, {"in.xml", "out.xml"}), "I/O error 23");
    EXPECT_EQ(fresh->exitStatus, esFailed);
    EXPECT_EQ(fresh->files["out.xml"].content, row.output);
  }
}

// The data that a 26 ends are confirmed with the host as the file's end would be: a file
// that changed while it was read fails the run there, as at the file's end, with the lines
// before it written.
TEST_F(ConversionTest, AChangedInputFailsTheRunWhereA26EndsItsData) {
  const struct {
    const char* reason;
    std::string input;
    std::string output;
  } rows[] = {
      {"26 inside a line",
       "a\nb\x1a"
       "c\n",
       "a\r\n"},
      {"26 at the start of a line",
       "a\nb\n\x1a"
       "c\n",
       "a\r\nb\r\n"},
      {"26 first",
       "\x1a"
       "a\n",
       ""},
  };
  for (const TWay& way : Ways) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.reason) + ", " + way.name);
      platform::TPlatformDouble fresh;
      SetUp();
      SetUpWay(fresh, way);
      fresh.files["in.xml"].content = row.input;
      fresh.FailCall("ConfirmDataEnd", 1, platform::ecSharingViolation);
      fresh.refusals = {{platform::ecSharingViolation, platform::rfChanged}};
      fresh.argumentWords = {"in.xml", "out.xml"};
      RunConversion();
      EXPECT_EQ(fresh.messages,
                std::vector<std::string>{"I/O error 32 (" + Text(Reasons::Changed) + ")"});
      EXPECT_EQ(fresh.exitStatus, esFailed);
      EXPECT_EQ(fresh.files["out.xml"].content, row.output);
      EXPECT_EQ(fresh.files["in.xml"].content, row.input);
    }
  }
}

TEST_F(ConversionTest, AWriteFailureIsReportedWithItsText) {
  host.files["in.xml"].content = std::string(300, 'a') + "\n";
  host.FailCall("Write", 2, platform::ecAccessDenied);
  EXPECT_EQ(Run({"in.xml", "out.xml"}), "File access denied");
  EXPECT_EQ(host.exitStatus, esFailed);
  // The first buffer reached the file; the one that failed is lost with the rest of the
  // request, and the cut line gets no line end: the file holds a prefix of the output.
  EXPECT_EQ(host.files["out.xml"].content, std::string(128, 'a'));
}

TEST_F(ConversionTest, AFailureWhileClosingTheOutputOfACompleteRunIsReported) {
  host.files["in.xml"].content = "last bytes\n";
  host.FailCall("Write", 1, platform::ecDiskFull);
  EXPECT_EQ(Run({"in.xml", "out.xml"}), "I/O error 112");
  EXPECT_EQ(host.exitStatus, esFailed);
}

TEST_F(ConversionTest, AFailedCloseHandleOfTheOutputIsReported) {
  host.files["in.xml"].content = "a\n";
  host.FailCall("Close", 2, 1117);
  EXPECT_EQ(Run({"in.xml", "out.xml"}), "I/O error 1117");
  EXPECT_EQ(host.exitStatus, esFailed);
}

// The host's words, or the program's for a rule of the host's, follow the text of an I/O
// failure it reported.
TEST_F(ConversionTest, AddsTheHostsReasonToAnIoFailure) {
  struct TWordsCase {
    const char* reason;
    std::string service;
    int32_t code;
    std::string message;
  };
  const std::vector<TWordsCase> cases = {
      {"a write", "Write", platform::ecDiskFull, "I/O error 112 (No space left on device)"},
      {"a code with a text of its own", "Read", platform::ecAccessDenied,
       "File access denied (Permission denied)"},
      {"the host has no words for the code", "Read", 1117, "I/O error 1117"},
      {"the input changed while it was read", "Read", platform::ecSharingViolation,
       "I/O error 32 (" + Text(Reasons::Changed) + ")"},
      {"an open: the driver's message, then the host's words", "OpenInput",
       platform::ecAccessDenied, Text(Utf8Messages.cannotRead) + "in.xml (Permission denied)"},
  };
  for (const TWordsCase& row : cases) {
    SCOPED_TRACE(row.reason);
    const auto fresh = FreshHost();
    fresh->errorDescriptions = {{platform::ecDiskFull, "No space left on device"},
                                {platform::ecAccessDenied, "Permission denied"}};
    fresh->refusals = {{platform::ecSharingViolation, platform::rfChanged}};
    fresh->files["in.xml"].content = "a\n";
    fresh->FailCall(row.service, 1, row.code);
    EXPECT_EQ(RunOn(*fresh, {"in.xml", "out.xml"}), row.message);
    EXPECT_EQ(fresh->exitStatus, esFailed);
  }
}

// A failure is told by what its own call handed back, whatever calls failed after it: here
// a write to a full disk in a long line that goes straight out, while the line is read on to
// its end, where the read fails as a pipe whose writer has gone does: the end of the data.
TEST_F(ConversionTest, TellsAFailureByItsOwnCallWhenAnotherFailedSince) {
  const auto setUp = [](platform::TPlatformDouble& on) {
    SetUpWay(on, {"", true, 16, 16, platform::ftDisk, platform::ftDisk});
    on.files["in.xml"].content = "<a>\n" + std::string(200, 'a');
    on.errorDescriptions = {{platform::ecDiskFull, "No space left on device"},
                            {platform::ecBrokenPipe, "The pipe has been ended"}};
  };
  size_t reads = 0;
  {
    const auto dry = FreshHost();
    setUp(*dry);
    ASSERT_EQ(RunOn(*dry, {"in.xml", "out.xml"}), "");
    reads = dry->CallsOf("Read").size();
  }
  const auto fresh = FreshHost();
  setUp(*fresh);
  fresh->FailCall("Write", 2, platform::ecDiskFull);
  fresh->FailCall("Read", static_cast<int>(reads), platform::ecBrokenPipe);  // the last
  EXPECT_EQ(RunOn(*fresh, {"in.xml", "out.xml"}), "I/O error 112 (No space left on device)");
  EXPECT_EQ(fresh->files["out.xml"].content, "<a>\r\n") << "a prefix of the output";
  EXPECT_EQ(fresh->exitStatus, esFailed);
  SetHeldLineBytes(DefaultHeldLineBytes);
}

TEST_F(ConversionTest, ClosingTheInputIsNeverReported) {
  host.files["in.xml"].content = "a\n";
  host.FailCall("Close", 1, 6);
  EXPECT_EQ(Run({"in.xml", "out.xml"}), "");
  EXPECT_EQ(host.exitStatus, esComplete);
  EXPECT_EQ(host.files["out.xml"].content, "a\r\n");
}

TEST_F(ConversionTest, AClosingFailureAfterAReportedOneAddsNoSecondReport) {
  host.files["in.xml"].content = std::string(300, 'a') + "\n";
  host.FailCall("Write", 1, platform::ecDiskFull);
  host.FailCall("Write", 3, platform::ecDiskFull);
  EXPECT_EQ(Run({"in.xml", "out.xml"}), "I/O error 112");
  EXPECT_EQ(host.messages.size(), 1u);
}

}  // namespace

namespace {

// One row for both modes: what the default mode and --xml make of an input.
struct TLossCase {
  const char* reason;
  std::string input;
  std::string output;  // by default: Windows' substitutes
  std::string note;    // what the default mode says on standard error
  std::string xmlOutput;
  std::string xmlNote = "";
  TExitStatus status = esComplete;  // the same in both modes
};

const std::string Declaration = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>";
// The notes of replaced characters, where the input is read again; code names the first.
// kept: --xml would keep them all, and the note says so.
std::string ReplacedOne(int line, const std::string& code, bool kept = true) {
  return "vdrl: in.xml: символ " + code + ", которого нет в Windows-1251, заменён в строке " +
         std::to_string(line) + (kept ? " (с --xml он сохранится ссылкой &#N;)" : "") + "\n";
}
std::string ReplacedMany(int count, const char* form, int line, const std::string& code,
                         bool kept = true) {
  return "vdrl: in.xml: " + std::to_string(count) + form + ", первый — " + code + " в строке " +
         std::to_string(line) + (kept ? " (с --xml они сохранятся ссылками &#N;)" : "") + "\n";
}
const char* const Few = " символа, которых нет в Windows-1251, заменены";
const char* const Many = " символов, которых нет в Windows-1251, заменены";
std::string UnreferableOne(int line, const std::string& code) {
  return "vdrl: in.xml: символ " + code +
         ", недопустимый в XML (одиночный суррогат, U+FFFE или U+FFFF), заменён в строке " +
         std::to_string(line) + "\n";
}

// Cyrillic and ASCII around a case, so that the wide steps meet it inside their windows.
std::string Padded(const std::string& text) {
  std::string ya;
  for (int i = 0; i < 40; ++i) ya += "\xD1\x8F";
  return ya + text + std::string(40, 'z');
}
std::string PaddedOut(const std::string& text) {
  return std::string(40, '\xFF') + text + std::string(40, 'z');
}

const std::vector<TLossCase> LossCases = {
    {"a sign and a minus the code page lacks",
     "<a sum=\"100 \xE2\x82\xBD\" minus=\"\xE2\x88\x92"
     "5\"/>\n",
     "<a sum=\"100 ?\" minus=\"?5\"/>\r\n", ReplacedMany(2, Few, 1, "U+20BD ₽"),
     Declaration + "<a sum=\"100 &#8381;\" minus=\"&#8722;5\"/>\r\n"},
    {"a look-alike, counted; U+0098 has its own byte 98, but by reference with --xml",
     "caf\xC3\xA9 \xC2\x98\n", "cafe \x98\r\n", ReplacedOne(1, "U+00E9 é"),
     Declaration + "caf&#233; &#152;\r\n"},
    {"the markup guard's '?' counts as replaced", "<a>\n<b c=\"\xE2\x86\x90\"/>\n",
     "<a>\r\n<b c=\"?\"/>\r\n", ReplacedOne(2, "U+2190 ←"),
     Declaration + "<a>\r\n<b c=\"&#8592;\"/>\r\n"},
    {"a character above U+FFFF in four bytes is one character", "<e>\xF0\x9F\x98\x80</e>\n",
     "<e>?\?</e>\r\n", ReplacedOne(1, "U+1F600 😀"), Declaration + "<e>&#128512;</e>\r\n"},
    {"a pair written as two three-byte sequences is one character",
     "<e>\xED\xA0\xBD\xED\xB8\x80</e>\n", "<e>?\?</e>\r\n", ReplacedOne(1, "U+1F600 😀"),
     Declaration + "<e>&#128512;</e>\r\n"},
    {"lone surrogates, U+FFFE and U+FFFF keep the substitute in both modes",
     "a\xED\xA0\x80"
     "b\xED\xB8\x80"
     "c\xEF\xBF\xBE\xEF\xBF\xBF\n",
     "a?b?c??\r\n", ReplacedMany(4, Few, 1, "U+D800", false), Declaration + "a?b?c??\r\n",
     "vdrl: in.xml: 4 символа, недопустимых в XML, заменены, первый — U+D800 в строке 1 (одиночные "
     "суррогаты, "
     "U+FFFE, U+FFFF)\n"},
    {"one unreferable unit", "<a/>\n\xEF\xBF\xBF\n", "<a/>\r\n?\r\n",
     ReplacedOne(2, "U+FFFF", false), Declaration + "<a/>\r\n?\r\n", UnreferableOne(2, "U+FFFF")},
    {"decomposed letters are composed with --xml only",
     "\xD0\xA1\xD0\xB5\xD0\xBC\xD0\xB5\xCC\x88\xD0\xBD\xD0\xBE\xD0\xB2 "
     "\xD0\xB8\xCC\x86\xD0\x98\xCC\x86\xD1\x83\xCC\x86\xD0\xA3\xCC\x86"
     "\xD0\xB5\xCC\x88\xD0\x95\xCC\x88\xD1\x96\xCC\x88\xD0\x86\xCC\x88\n",
     "\xD1\xE5\xEC\xE5?\xED\xEE\xE2 \xE8?\xC8?\xF3?\xD3?\xE5?\xC5?\xB3?\xB2?\r\n",
     ReplacedMany(9, Many, 1, "U+0308"),
     Declaration + "\xD1\xE5\xEC\xB8\xED\xEE\xE2 \xE9\xC9\xA2\xA1\xB8\xA8\xBF\xAF\r\n"},
    {"a mark after no letter it composes with is a reference",
     "a\xCC\x88\xD0\xB8\xCC\x88\xD0\xB9\xCC\x86\n", "a?\xE8?\xE9?\r\n",
     ReplacedMany(3, Few, 1, "U+0308"), Declaration + "a&#776;\xE8&#776;\xE9&#774;\r\n"},
    {"inside long text, at the wide steps",
     Padded("\xC3\xA9\xD0\xB8\xCC\x86\xF0\x9F\x98\x80") + "\n", PaddedOut("e\xE8??\?") + "\r\n",
     ReplacedMany(3, Few, 1, "U+00E9 é"), Declaration + PaddedOut("&#233;\xE9&#128512;") + "\r\n"},
    {"the first line that holds one is named",
     "a\n\xD1\x8F\n<b>\xC3\xA9\xC3\xA9</b>\n<c>\xC3\xA9</c>\n",
     "a\r\n\xFF\r\n<b>ee</b>\r\n<c>e</c>\r\n", ReplacedMany(3, Few, 3, "U+00E9 é"),
     Declaration + "a\r\n\xFF\r\n<b>&#233;&#233;</b>\r\n<c>&#233;</c>\r\n"},
    {"a line that does not decode counts nothing", "\xC3\xA9\xD0\n<a/>\n", "\r\n<a/>\r\n",
     "vdrl: in.xml: строка 1 не в кодировке UTF-8 и записана пустой\n",
     Declaration + "\r\n<a/>\r\n",
     "vdrl: in.xml: строка 1 не в кодировке UTF-8 и записана пустой\n", esTextMissing},
    {"a declaration is rewritten, not added",
     "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xC3\xA9</a>\n",
     "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a>e</a>\r\n", ReplacedOne(1, "U+00E9 é"),
     "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a>&#233;</a>\r\n"},
    {"a declaration naming no encoding gets one", "<?xml version=\"1.0\"?>\n<a/>\n",
     "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<a/>\r\n", "",
     "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<a/>\r\n"},
    {"a line 1 without a declaration keeps its text after the added one",
     "\xEF\xBB\xBF<a b=\"encoding=&quot;UTF-8&quot;\">\n",
     "<a b=\"encoding=&quot;UTF-8&quot;\">\r\n", "",
     Declaration + "<a b=\"encoding=&quot;UTF-8&quot;\">\r\n"},
    {"an empty input", "", "\r\n", "", Declaration + "\r\n"},
    {"nothing without a form: nothing said", "<?xml version=\"1.0\"?><a>\xD0\x9F\xE2\x84\x96</a>\n",
     "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a>\xCF\xB9</a>\r\n", "",
     "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a>\xCF\xB9</a>\r\n"},
    {"an undeclared markup output is told of by default, not with --xml",
     "<a>\xD0\x9F\xC3\xA9</a>\n",
     "<a>\xCF"
     "e</a>\r\n",
     "vdrl: in.xml: в выходном файле нет объявления кодировки windows-1251; с ключом --xml оно "
     "будет "
     "добавлено\n" +
         ReplacedOne(1, "U+00E9 é"),
     Declaration + "<a>\xCF&#233;</a>\r\n"},
};

}  // namespace

// Each row at every step level, in every way a line is converted, in both modes: the bytes,
// the status, and the one line on standard error.
TEST_F(ConversionTest, CharactersWithoutAFormInBothModes) {
  ForEachStepLevel([&] {
    for (const TWay& way : Ways) {
      for (const TLossCase& row : LossCases) {
        for (bool xml : {false, true}) {
          SCOPED_TRACE(std::string(row.reason) + ", " + way.name + (xml ? ", --xml" : ""));
          const auto fresh = FreshHost();
          SetUpWay(*fresh, way);
          fresh->files["in.xml"].content = row.input;
          const Names words = WordsFor(xml);
          EXPECT_EQ(RunOn(*fresh, words), "");
          EXPECT_EQ(fresh->exitStatus, row.status);
          EXPECT_EQ(fresh->files["out.xml"].content, xml ? row.xmlOutput : row.output);
          EXPECT_EQ(fresh->standardError, NoteFor(way, xml ? row.xmlNote : row.note));
        }
      }
    }
  });
  SetHeldLineBytes(DefaultHeldLineBytes);
}

// The first replaced character is named by its code point, and shown after it where it shows
// as itself alone, by every program alike. The note names the input as the command word
// stands, controls escaped.
TEST_F(ConversionTest, NamesTheFirstReplacedCharacterAsTheMessagesCanShowIt) {
  const struct {
    const char* reason;
    std::string character;  // UTF-8, after "<a>"
    std::string shown;
  } cases[] = {
      {"a sign", "\xE2\x82\xBD", "U+20BD ₽"},
      {"a letter in two bytes", "\xD2\xB0", "U+04B0 Ұ"},
      {"above U+FFFF, in four digits and more", "\xF0\x9F\x98\x80", "U+1F600 😀"},
      {"a pair in three-byte halves", "\xED\xA0\xBD\xED\xB8\x80", "U+1F600 😀"},
      {"a C1 control", "\xC2\x85", "U+0085"},
      {"a mark that would sit on the blank", "\xCC\x81", "U+0301"},
      {"a mark that turns the text around it", "\xE2\x80\xAE", "U+202E"},
      {"an invisible one", "\xE2\x80\x8B", "U+200B"},
      {"a lone surrogate", "\xED\xB0\x80", "U+DC00"},
      {"a noncharacter", "\xF0\x9F\xBF\xBF", "U+1FFFF"},
  };
  const std::string name = "in\tbox\x1B.xml";
  for (const auto& row : cases) {
    for (const platform::TProgramKind kind :
         {platform::pkCommand, platform::pkConsole, platform::pkWindowless}) {
      SCOPED_TRACE(std::string(row.reason) + ", kind " + std::to_string(kind));
      const auto fresh = FreshHost();
      fresh->programKind = kind;
      fresh->readsAtOffset = false;
      fresh->files[name].content = "<a>" + row.character + "</a>\n";
      EXPECT_EQ(RunOn(*fresh, {name, "out.xml"}), "");
      EXPECT_EQ(fresh->standardError,
                "vdrl: in\\tbox\\x1B.xml: символ " + row.shown +
                    ", которого нет в Windows-1251, заменён в строке 1 (с --xml он сохранится "
                    "ссылкой &#N;, если стоит в тексте или значении атрибута)\n");
    }
  }
}

// Only data up to the longest read again tell what --xml would do: a larger input's note
// says where the characters would be kept, at no cost to its run.
TEST_F(ConversionTest, ReadsTheInputAgainOnlyUpToItsLongest) {
  const std::string input = "<a>\n<!--\xE2\x82\xBD-->\n</a>\x1A";
  const std::string note =
      "vdrl: in.xml: символ U+20BD ₽, которого нет в Windows-1251, заменён "
      "в "
      "строке "
      "2";
  for (const size_t longest : {input.size() - 2, input.size() - 1}) {
    SCOPED_TRACE(longest);
    SetLongestReread(longest);
    const auto fresh = FreshHost();
    ConvertOn(*fresh, input, esComplete);
    EXPECT_EQ(fresh->standardError,
              note + (longest < input.size() - 1
                          ? " (с --xml он сохранится ссылкой &#N;, если стоит в тексте или "
                            "значении атрибута)\n"
                          : "\n"));
  }
  SetLongestReread(DefaultLongestReread);
}

// The count takes the form that Russian gives the number.
TEST_F(ConversionTest, CountsReplacedCharactersInTheirRussianForm) {
  const char* const one = " символ, которого нет в Windows-1251, заменён";
  const struct {
    unsigned count;
    std::string note;
  } cases[] = {
      {1, ReplacedOne(2, "U+00E9 é")},
      {2, ReplacedMany(2, Few, 2, "U+00E9 é")},
      {5, ReplacedMany(5, Many, 2, "U+00E9 é")},
      {11, ReplacedMany(11, Many, 2, "U+00E9 é")},
      {21, ReplacedMany(21, one, 2, "U+00E9 é")},
      {24, ReplacedMany(24, Few, 2, "U+00E9 é")},
      {112, ReplacedMany(112, Many, 2, "U+00E9 é")},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.count);
    const auto fresh = FreshHost();
    std::string input = "ok\n";
    for (unsigned i = 0; i < row.count; ++i) input += "\xC3\xA9\n";
    EXPECT_EQ(ConvertOn(*fresh, input, esComplete).size(), 4 + 3 * row.count);
    EXPECT_EQ(fresh->standardError, row.note);
  }
}

// Short lines that need nothing but the plain rules go through the streamed way many at a
// time: the line after them that needs more (a CR to drop, a 26, a character without a form,
// malformed bytes) must come out as it does line by line, and be named by its own number,
// after hundreds of lines taken at once and buffers that cut lines anywhere.
TEST_F(ConversionTest, ALineThatNeedsMoreAfterManyPlainLines) {
  struct TPlainLine {
    const char* input;
    const char* output;
  };
  const TPlainLine kinds[] = {{"<b>a</b>\n", "<b>a</b>\r\n"},
                              {"\xD0\x9F\xD1\x80\xD0\xB8\r\n", "\xCF\xF0\xE8\r\n"},
                              {"\n", "\r\n"},
                              {"\xE2\x84\x96 1\n", "\xB9 1\r\n"},
                              {"\xC2\xAB\xD1\x8F\xC2\xBB\n", "\xAB\xFF\xBB\r\n"}};
  // Line 1 is "top"; then count plain lines.
  const auto plain = [&](size_t count, std::string& input, std::string& output) {
    for (size_t k = 0; k < count; ++k) {
      input += kinds[k % 5].input;
      output += kinds[k % 5].output;
    }
  };
  const size_t before = 700;  // past a buffer of 4096 bytes
  const uint64_t at = before + 2;
  const std::string number = std::to_string(at);
  struct TNeedsMore {
    const char* reason;
    std::string line;
    std::string output;  // empty: the data end there
    TExitStatus status;
    std::string note;
  };
  const std::vector<TNeedsMore> rows = {
      {"a lone CR", "a\rb\n", "ab\r\n", esComplete, LoneCrIn + number + "\n"},
      {"a lone CR before a CR LF", "a\r\r\n", "a\r\n", esComplete, LoneCrIn + number + "\n"},
      {"a character without a form", "<c>\xE4\xB8\x80</c>\n", "<c>?</c>\r\n", esComplete,
       ReplacedOne(static_cast<int>(at), "U+4E00 一")},
      {"a Cyrillic letter without a form", "\xD0\xAF\xD0\x8D\r\n", "\xDF?\r\n", esComplete,
       ReplacedOne(static_cast<int>(at), "U+040D Ѝ")},
      {"a character the step leaves, with a form", "\xE0\x82\x98\n", "\x98\r\n", esComplete, ""},
      {"malformed bytes", "ok\xD0\n", "\r\n", esTextMissing,
       "vdrl: in.xml: строка " + number + " не в кодировке UTF-8 и записана пустой\n"},
      {"a 26",
       "a\x1A"
       "b\n",
       "", esTextMissing, AfterEndMark(static_cast<int>(at))},
  };
  ForEachStepLevel([&] {
    for (const TWay& way : Ways) {
      for (const TNeedsMore& row : rows) {
        for (const bool cut : {false, true}) {
          SCOPED_TRACE(std::string(row.reason) + ", " + way.name +
                       (cut ? ", a last line cut" : ""));
          std::string input = "top\n";
          std::string output = "top\r\n";
          plain(before, input, output);
          input += row.line;
          output += row.output.empty() ? "a\r\n" : row.output;
          std::string after;
          plain(before, input, after);
          input += cut ? "end" : "";
          if (!row.output.empty()) output += after + (cut ? "end\r\n" : "");
          ClearRunGlobals();
          platform::TPlatformDouble fresh;
          SetUpWay(fresh, way);
          fresh.files["in.xml"].content = input;
          fresh.argumentWords = {"in.xml", "out.xml"};
          RunConversion();
          EXPECT_TRUE(fresh.messages.empty());
          EXPECT_EQ(fresh.exitStatus, row.status);
          EXPECT_EQ(fresh.files["out.xml"].content, output);
          EXPECT_EQ(fresh.standardError, NoteFor(way, row.note));
        }
      }
    }
  });
  SetHeldLineBytes(DefaultHeldLineBytes);
}

// Several such lines among plain ones: each counted once, the first of each kind named, as
// the way that holds each line gives, in both modes.
TEST_F(ConversionTest, LinesThatNeedMoreAmongPlainLinesAreCountedAsLineByLine) {
  std::string input = "top\n";
  const std::string plain = "<b>\xD0\x9F</b>\n\n\xE2\x80\x94\r\n";
  // é, a lone CR, malformed, ✓✓, an emoji, А read leniently, a lone continuation, и and a
  // breve (composed with --xml)
  const std::string needsMore[] = {
      "\xC3\xA9\n",         "x\ry\n",     "\xD0\n", "\xE2\x9C\x93\xE2\x9C\x93\n",
      "\xF0\x9F\x98\x80\n", "\x90\x90\n", "\x80\n", "\xD0\xB8\xCC\x86\n"};
  for (int k = 0; k < 60; ++k) {
    for (int j = 0; j < 1 + k % 7; ++j) input += plain;
    input += needsMore[k % 8];
  }
  input += plain + "last";
  for (const bool xml : {false, true}) {
    SCOPED_TRACE(xml ? "--xml" : "by default");
    const Names words = WordsFor(xml);
    const auto held = FreshHost();
    SetUpWay(*held, Ways[0]);
    held->files["in.xml"].content = input;
    EXPECT_EQ(RunOn(*held, words), "");
    EXPECT_EQ(held->exitStatus, esTextMissing);
    const std::string note =
        "vdrl: in.xml: 15 строк не в кодировке UTF-8 записаны пустыми, первая — строка 22\n"
        "vdrl: in.xml: 8 символов CR без LF удалены, первый — в строке 12\n" +
        ReplacedMany(38, Many, 5, "U+00E9 é");
    if (!xml) {
      EXPECT_EQ(held->standardError, NoteFor(Ways[0], note));
    }
    ForEachStepLevel([&] {
      for (const TWay& way : Ways) {
        SCOPED_TRACE(way.name);
        const auto fresh = FreshHost();
        SetUpWay(*fresh, way);
        fresh->files["in.xml"].content = input;
        EXPECT_EQ(RunOn(*fresh, words), "");
        EXPECT_EQ(fresh->exitStatus, esTextMissing);
        EXPECT_EQ(fresh->files["out.xml"].content, held->files["out.xml"].content);
        EXPECT_EQ(fresh->standardError, xml ? held->standardError : NoteFor(way, note));
      }
    });
  }
  SetHeldLineBytes(DefaultHeldLineBytes);
}

// The Windows program has no standard error: it says nothing, and its status is the same.
TEST_F(ConversionTest, SaysNothingOfReplacedCharactersWithoutAStandardError) {
  host.hasStandardError = false;
  EXPECT_EQ(Convert("caf\xC3\xA9\n"), "cafe\r\n");
  EXPECT_EQ(host.standardError, "");
  EXPECT_TRUE(host.messages.empty());
}

// Options come before the two paths of a command line of three or more words; two words
// are two paths whatever they hold.
TEST_F(ConversionTest, ReadsOptionsOnlyBeforeThePathsOfThreeOrMoreWords) {
  struct TOptionCase {
    const char* reason;
    std::vector<std::string> words;
    std::string message;         // empty: converted
    std::string converted = "";  // the input, where converted
    bool xml = false;
  };
  const std::string usage = Text(Utf8Messages.usage);
  const std::vector<TOptionCase> cases = {
      {"--xml", {"--xml", "in.xml", "out.xml"}, "", "in.xml", true},
      {"-- ends the options", {"--", "in.xml", "out.xml"}, "", "in.xml"},
      {"-- before a path that begins with -",
       {"--xml", "--", "-in.xml", "out.xml"},
       "",
       "-in.xml",
       true},
      {"an option given twice", {"--xml", "--xml", "in.xml", "out.xml"}, "", "in.xml", true},
      {"two words are two paths", {"-in.xml", "out.xml"}, "", "-in.xml"},
      {"--xml and one path: two paths", {"--xml", "in.xml"}, Text(Utf8Messages.notFound) + "--xml"},
      {"an unknown option", {"--html", "in.xml", "out.xml"}, usage},
      {"a short unknown option", {"-x", "in.xml", "out.xml"}, usage},
      {"- alone is no option", {"-", "in.xml", "out.xml"}, usage},
      {"an option after a path", {"in.xml", "--xml", "out.xml"}, usage},
      {"three paths after an option", {"--xml", "in.xml", "out.xml", "x.xml"}, usage},
      {"options and no paths", {"--xml", "--", "--xml"}, usage},
  };
  for (const TOptionCase& row : cases) {
    SCOPED_TRACE(row.reason);
    const auto fresh = FreshHost();
    fresh->files["in.xml"].content = "caf\xC3\xA9\n";
    fresh->files["-in.xml"].content = "caf\xC3\xA9\n";
    EXPECT_EQ(RunOn(*fresh, row.words), row.message);
    if (!row.message.empty()) {
      EXPECT_EQ(fresh->exitStatus, esFailed);
      EXPECT_EQ(fresh->files.count("out.xml"), 0u);
      continue;
    }
    EXPECT_EQ(fresh->exitStatus, esComplete);
    EXPECT_EQ(fresh->files["out.xml"].content,
              row.xml ? Declaration + "caf&#233;\r\n" : std::string("cafe\r\n"));
  }
}

// A streamed line's runs are recoded in the pass that finds their ends: a byte that a line
// rule acts on must stop that pass wherever it falls, in a sequence or next to one, at the
// first or last byte of a buffer, in line 1 under or over the held size. Each case, shifted
// byte by byte across the edges of a 16-byte buffer, comes out of every way as the tests'
// model says.
TEST_F(ConversionTest, ARuleByteStopsTheRecodingWhereverItFalls) {
  const struct {
    const char* reason;
    std::string text;
  } cases[] = {
      {"a sequence cut by a CR that is dropped", "\xD0\r\x9F"},
      {"a three-byte sequence cut by two CRs", "\xE2\x80\r\r\x94"},
      {"a sequence cut by an LF", "\xD0\n\x9F"},
      {"a sequence cut by a 26", "\xD0\x1A\x9F"},
      {"a letter, a CR, then a breve", "\xD0\xB8\r\xCC\x86"},
      {"a character without a form before CR LF", "\xC3\xA9\r\nz"},
      {"an emoji before a lone CR", "\xF0\x9F\x98\x80\rq"},
      {"a high surrogate, a CR, a low surrogate", "\xED\xA0\xBD\r\xED\xB8\x80"},
      {"a CR LF cut by a buffer's edge, Cyrillic around", "\xD0\x9F\r\n\xD0\x9F"},
      {"malformed before a CR", "\x80\r\xD0\x9F"},
  };
  const TWay ways[] = {
      {"capacity 16", true, 16, DefaultHeldLineBytes, platform::ftDisk},
      {"capacity 16, straight out", true, 16, 24, platform::ftDisk},
      {"capacity 16, read again", true, 16, 24, platform::ftDisk, platform::ftPipe},
      {"capacity 16, held from a pipe", true, 16, 24, platform::ftPipe},
  };
  const std::string lineOne = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  for (const auto& row : cases) {
    for (size_t shift = 0; shift < 20; ++shift) {
      const std::string shifted = std::string(shift, 'a') + row.text;
      for (const bool inLineOne : {true, false}) {
        const std::string input =
            inLineOne ? lineOne + shifted + "\nnext" : lineOne + "\n" + shifted + "\xD0\x9F\n";
        for (const bool xml : {false, true}) {
          SCOPED_TRACE(std::string(row.reason) + ", shifted " + std::to_string(shift) +
                       (inLineOne ? ", line 1" : ", line 2") + (xml ? ", --xml" : ""));
          const Names words = WordsFor(xml);
          ForEachStepLevel([&] {
            for (const TWay& way : ways) {
              SCOPED_TRACE(way.name);
              const model::TRun expected = model::Convert(input, xml, "in.xml", ReadsAgain(way));
              const auto fresh = FreshHost();
              SetUpWay(*fresh, way);
              fresh->files["in.xml"].content = input;
              EXPECT_EQ(RunOn(*fresh, words), "");
              EXPECT_EQ(fresh->exitStatus, expected.status);
              EXPECT_EQ(fresh->files["out.xml"].content, expected.output);
              EXPECT_EQ(fresh->standardError, expected.standardError);
            }
          });
        }
      }
    }
  }
  SetHeldLineBytes(DefaultHeldLineBytes);
}
