// vandrel: tests of the conversion run through the platform double.
#include "driver/conversion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/line_stream.h"
#include "driver/messages.h"
#include "platform/platform_double.h"

namespace {

using Names = std::vector<std::string>;

struct TConvertCase {
  const char* reason;
  std::string input;
  std::string output;
  TExitStatus status = esComplete;
};

// A way the conversion can take: each line held whole and narrowed through the platform,
// or streamed through the channels' buffers where the host narrows by a table, at a
// capacity, with lines of more than longLine bytes taken as long, from a disk file (a long
// line is read again) or a pipe (it is held).
struct TWay {
  const char* name;
  bool streams;
  uint32_t capacity;
  size_t longLine;
  platform::TFileType inputType;
};

const std::vector<TWay> Ways = {
    {"each line held", false, 128, DefaultLongLineBytes, platform::ftDisk},
    {"streamed, capacity 1", true, 1, DefaultLongLineBytes, platform::ftDisk},
    {"streamed, capacity 7", true, 7, DefaultLongLineBytes, platform::ftDisk},
    {"streamed, capacity 128", true, 128, DefaultLongLineBytes, platform::ftDisk},
    {"streamed, capacity 4096", true, 4096, DefaultLongLineBytes, platform::ftDisk},
    {"streamed, every line long, read again", true, 5, 1, platform::ftDisk},
    {"streamed, every line long, 3-byte reads again", true, 3, 2, platform::ftDisk},
    {"streamed, every line long, from a pipe", true, 5, 1, platform::ftPipe},
};

class ConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The run expects what a new process has: nothing bound, nothing pending.
    InputChannel = TTextChannel{};
    OutputChannel = TTextChannel{};
    CurrentLine.clear();
    LinePrefix.clear();
    DeclarationText.clear();
    PendingIoError = 0;
  }

  // Runs with words as the command line and gives the one message shown, if any.
  std::string Run(const std::vector<std::string>& words) {
    host.argumentWords = words;
    RunConversion();
    EXPECT_EQ(host.CallNames().back(), "ExitProcess");
    EXPECT_LE(host.messages.size(), 1u) << "more than one report";
    return host.messages.empty() ? std::string() : host.messages[0];
  }

  std::string Convert(const std::string& input, TExitStatus status = esComplete) {
    host.files["in.xml"].content = input;
    EXPECT_EQ(Run({"in.xml", "out.xml"}), "");
    EXPECT_EQ(host.exitStatus, status);
    EXPECT_EQ(host.OpenHandleCount(), 0u);
    return host.files["out.xml"].content;
  }

  // Each row as a run of its own, on a host as a new process finds it, taking each way.
  void ConvertEach(const std::vector<TConvertCase>& cases) {
    for (const TWay& way : Ways) {
      for (const TConvertCase& row : cases) {
        SCOPED_TRACE(std::string(row.reason) + ", " + way.name);
        TakeWay(way);
        EXPECT_EQ(Convert(row.input, row.status), row.output);
      }
    }
    SetLongLineBytes(DefaultLongLineBytes);
  }

  // A new run's state, on a host set up to take way.
  void TakeWay(const TWay& way) {
    SetUp();
    host.files.clear();
    host.calls.clear();
    host.messages.clear();
    host.exitStatus.reset();
    SetUpWay(host, way);
  }

  static void SetUpWay(platform::TPlatformDouble& on, const TWay& way) {
    on.narrowsByTable = way.streams;
    on.channelCapacity = way.capacity;
    on.files["in.xml"].type = way.inputType;
    SetLongLineBytes(way.longLine);
  }

  void TearDown() override { SetLongLineBytes(DefaultLongLineBytes); }

  // The calls that reach the file system and the user, in order.
  Names VisibleCalls() const {
    Names names;
    for (const auto& call : host.calls) {
      if (call.name == "GetArgumentWords" || call.name == "GetCommandLineA" ||
          call.name == "WideCharToMultiByte")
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
  EXPECT_EQ(VisibleCalls(),
            (Names{"FindFirstFileA", "FindClose", "FileTimeToLocalFileTime",
                   "FileTimeToDosDateTime", "CreateFileA", "CreateFileA", "GetFileType", "ReadFile",
                   "ReadFile", "CloseHandle", "WriteFile", "CloseHandle", "ExitProcess"}));
  const auto opens = host.CallsOf("CreateFileA");
  EXPECT_EQ(opens[0].data, "in.xml");
  EXPECT_EQ(opens[0].count, 0u);  // reading
  EXPECT_EQ(opens[1].data, "out.xml");
  EXPECT_EQ(opens[1].count, 1u);  // writing
  EXPECT_EQ(host.CallsOf("WriteFile")[0].data, "a\r\nb\r\n");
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
      {"two bytes of a mark are no mark, and no UTF-8", "\xEF\xBB", "\r\n", esLinesEmptied},
      {"mark on line 2 is an ordinary character", "a\n" + bom + "b", "a\r\n?b\r\n"},
      {"declaration on line 2 stays", "<r>\n" + declaration, "<r>\r\n" + declaration + "\r\n"},
      {"malformed first line comes out empty, declaration and all", declaration + "\xD0\n\xD0\x9F",
       "\r\n\xCF\r\n", esLinesEmptied},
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
      TakeWay(Ways[0]);
      host.files["in.xml"].content = input;
      EXPECT_EQ(Run({"in.xml", "out.xml"}), "");
      const std::string expected = host.files["out.xml"].content;
      const TExitStatus status = static_cast<TExitStatus>(host.exitStatus.value_or(esFailed));
      for (const TWay& way : Ways) {
        for (const size_t longLine : {size_t{1}, size_t{4}, size_t{17}, size_t{40}}) {
          SCOPED_TRACE(std::string(way.name) + ", long from " + std::to_string(longLine));
          TakeWay(way);
          SetLongLineBytes(longLine);
          EXPECT_EQ(Convert(input, status), expected);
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

// From a disk file a long line is only checked as it streams past, then read again from its
// start, in reads of the capacity, on its way out; from a pipe it is held instead.
TEST_F(ConversionTest, ALongLineIsReadAgainFromADiskFileAndHeldFromAPipe) {
  const std::string input = "<a>\n" + Times(Privet, 50) + "\r\nend\n";
  const std::string output = "<a>\r\n" + Times(Privet1251, 50) + "\r\nend\r\n";
  for (const platform::TFileType type : {platform::ftDisk, platform::ftPipe}) {
    SCOPED_TRACE(type);
    TakeWay({"", true, 32, 16, type});
    EXPECT_EQ(Convert(input), output);
    const auto reads = host.CallsOf("ReadFileAt");
    if (type == platform::ftPipe) {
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
  struct TChangeCase {
    const char* reason;
    std::string readAgain;  // what the second read finds; empty: as read
    std::string failingService;
    int32_t code;
    std::string message;
  };
  const std::vector<TChangeCase> cases = {
      {"cut short", before + line.substr(0, 100), "", 0, "I/O error 32"},
      {"a line end where there was none",
       before + line.substr(0, 100) + "\n" + line.substr(101) + "\n", "", 0, "I/O error 32"},
      {"a 26", before + line.substr(0, 100) + "\x1A" + line.substr(101) + "\n", "", 0,
       "I/O error 32"},
      {"no longer UTF-8", before + line.substr(0, 150) + "\xFF" + line.substr(151) + "\n", "", 0,
       "I/O error 32"},
      {"the host saw the change", "", "ReadFileAt", platform::ecSharingViolation, "I/O error 32"},
      {"the second read fails", "", "ReadFileAt", platform::ecAccessDenied, "File access denied"},
  };
  for (const TChangeCase& row : cases) {
    SCOPED_TRACE(row.reason);
    platform::TPlatformDouble fresh;
    SetUp();
    SetUpWay(fresh, {"", true, 16, 16, platform::ftDisk});
    fresh.files["in.xml"].content = before + line + "\nend\n";
    if (!row.readAgain.empty()) fresh.files["in.xml"].contentReadAgain = row.readAgain;
    if (!row.failingService.empty()) fresh.FailCall(row.failingService, 2, row.code);
    fresh.argumentWords = {"in.xml", "out.xml"};
    RunConversion();
    EXPECT_EQ(fresh.messages, std::vector<std::string>{row.message});
    EXPECT_EQ(fresh.exitStatus, esFailed);
    const std::string& out = fresh.files["out.xml"].content;
    EXPECT_EQ(out.substr(0, 5), "<a>\r\n");
    EXPECT_EQ(out.find("\r\n", 5), std::string::npos) << "the cut line has a line end";
  }
}

TEST_F(ConversionTest, TellsALineThatCameOutEmptyByTheStatusAlone) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<TConvertCase> cases = {
      {"empty lines of the input lose nothing", "a\n\n\r\n\nb", "a\r\n\r\n\r\n\r\nb\r\n"},
      {"a first line of only the mark loses nothing", bom + "\nb", "\r\nb\r\n"},
      {"a line of only a lone CR is an empty line", "a\n\r", "a\r\n\r\n"},
      {"a byte 26 ending the data at a line's start", "a\n\x1A\xD0", "a\r\n"},
      {"a malformed last line", "a\nb\n\xD0", "a\r\nb\r\n\r\n", esLinesEmptied},
      {"a line already in Windows-1251", "<a>\n\xCF\xF0\xE8\n</a>", "<a>\r\n\r\n</a>\r\n",
       esLinesEmptied},
      {"a mark and a malformed rest of line 1", bom + "\xD0", "\r\n", esLinesEmptied},
      {"a malformed line among good ones, the next still converted", "\xC3(\n\xD0\x9F",
       "\r\n\xCF\r\n", esLinesEmptied},
  };
  ConvertEach(cases);
}

TEST_F(ConversionTest, ALineTheHostCannotNarrowCountsAsEmptied) {
  host.FailCall("WideCharToMultiByte", 2, 87);
  EXPECT_EQ(Convert("a\nb\nc", esLinesEmptied), "a\r\n\r\nc\r\n");
}

// A failure outranks emptied lines: the output is incomplete, which matters more.
TEST_F(ConversionTest, AFailureAfterAnEmptiedLineGivesStatusOne) {
  host.files["in.xml"].content = "\xD0\n" + std::string(300, 'a') + "\n";
  host.FailCall("WriteFile", 2, platform::ecDiskFull);
  EXPECT_EQ(Run({"in.xml", "out.xml"}), "I/O error 112");
  EXPECT_EQ(host.exitStatus, esFailed);
}

TEST_F(ConversionTest, KeepsTheFirstLinesPrefixAndTheSearchedDeclaration) {
  Convert("\xEF\xBB\xBF<?xml?>\nnext");
  EXPECT_EQ(LinePrefix, "\xEF\xBB\xBF");
  EXPECT_EQ(DeclarationText, "encoding=\"UTF-8\"");
  EXPECT_EQ(CurrentLine, "next");
}

struct TFailureCase {
  const char* reason;
  std::vector<std::string> words;
  std::string message;
  bool outputCreated;
};

TEST_F(ConversionTest, RefusesWithTheDriversOwnMessages) {
  const std::string longPath(260, 'o');
  const std::vector<TFailureCase> cases = {
      {"no words", {}, Text(UsageMessage), false},
      {"one word", {"in.xml"}, Text(UsageMessage), false},
      {"three words", {"in.xml", "out.xml", "more.xml"}, Text(UsageMessage), false},
      {"empty words do not count", {"in.xml", ""}, Text(UsageMessage), false},
      {"missing input", {"none.xml", "out.xml"}, Text(NotFoundMessage) + "none.xml", false},
      {"input is a folder", {"folder", "out.xml"}, Text(NotFoundMessage) + "folder", false},
      {"input time before 1980", {"old.xml", "out.xml"}, Text(NotFoundMessage) + "old.xml", false},
      {"same path twice", {"in.xml", "in.xml"}, Text(CannotWriteMessage) + "in.xml", false},
      {"output path too long", {"in.xml", longPath}, Text(CannotWriteMessage) + longPath, false},
      {"output is a folder", {"in.xml", "folder"}, Text(CannotWriteMessage) + "folder", false},
  };
  for (const TFailureCase& row : cases) {
    SCOPED_TRACE(row.reason);
    SetUp();
    host.files.clear();
    host.messages.clear();
    host.calls.clear();
    host.files["in.xml"].content = "keep\n";
    host.files["folder"].directory = true;
    host.files["old.xml"].lastWriteTime = 119'000'000'000'000'000;  // 1978
    EXPECT_EQ(Run(row.words), row.message);
    EXPECT_EQ(host.exitStatus, esFailed);
    EXPECT_EQ(host.files["in.xml"].content, "keep\n");
    EXPECT_EQ(host.files.count("out.xml"), row.outputCreated ? 1u : 0u);
    EXPECT_TRUE(host.CallsOf("WriteFile").empty());
    EXPECT_EQ(host.OpenHandleCount(), 0u);
    const auto box = host.CallsOf("MessageBoxA");
    ASSERT_EQ(box.size(), 1u);
    EXPECT_EQ(box[0].count, ReportStyle);
    EXPECT_EQ(box[0].data, "vdrl|" + row.message);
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
  const std::string help = Text(HelpText);
  const std::string version = "vandrel " + Text(VANDREL_VERSION) + "\n";
  const std::vector<TQuestionCase> cases = {
      {"--help", {"--help"}, true, help, "", esComplete},
      {"-h", {"-h"}, true, help, "", esComplete},
      {"--version", {"--version"}, true, version, "", esComplete},
      {"no standard output: the usage box", {"--help"}, false, "", Text(UsageMessage), esFailed},
      {"no standard output, version", {"--version"}, false, "", Text(UsageMessage), esFailed},
      {"another word", {"--HELP"}, true, "", Text(UsageMessage), esFailed},
      {"two words are two paths",
       {"--version", "out.xml"},
       true,
       "",
       Text(NotFoundMessage) + "--version",
       esFailed},
      {"two words are two paths, help second", {"in.xml", "--help"}, true, "", "", esComplete},
  };
  for (const TQuestionCase& row : cases) {
    SCOPED_TRACE(row.reason);
    platform::TPlatformDouble fresh;
    SetUp();
    fresh.files["in.xml"].content = "a\n";
    fresh.hasStandardOutput = row.hasStandardOutput;
    fresh.argumentWords = row.words;
    RunConversion();
    EXPECT_EQ(fresh.standardOutput, row.answer);
    EXPECT_EQ(fresh.messages,
              row.message.empty() ? std::vector<std::string>{} : std::vector{row.message});
    EXPECT_EQ(fresh.exitStatus, row.status);
    if (!row.answer.empty()) {
      EXPECT_EQ(PendingIoError, 0);
      EXPECT_TRUE(fresh.CallsOf("CreateFileA").empty());
      EXPECT_TRUE(fresh.CallsOf("FindFirstFileA").empty());
    }
  }
}

TEST_F(ConversionTest, AnAnswerThatCannotBeWrittenIsReported) {
  host.FailCall("WriteFile", 1, platform::ecDiskFull);
  EXPECT_EQ(Run({"--help"}), "I/O error 112");
  EXPECT_EQ(host.exitStatus, esFailed);
}

TEST_F(ConversionTest, ReplacesEveryFailureOfAnOpenByItsOwnMessage) {
  struct TOpenCase {
    const char* reason;
    int occurrence;  // of CreateFileA
    int32_t code;
    std::string message;
  };
  const std::vector<TOpenCase> cases = {
      {"input access denied", 1, 5, Text(CannotReadMessage) + "in.xml"},
      {"input held by a writer", 1, 32, Text(CannotReadMessage) + "in.xml"},
      {"output folder missing", 2, 3, Text(CannotWriteMessage) + "out.xml"},
      {"output read-only", 2, 5, Text(CannotWriteMessage) + "out.xml"},
  };
  for (const TOpenCase& row : cases) {
    SCOPED_TRACE(row.reason);
    platform::TPlatformDouble fresh;
    SetUp();
    fresh.files["in.xml"].content = "keep\n";
    fresh.FailCall("CreateFileA", row.occurrence, row.code);
    fresh.argumentWords = {"in.xml", "out.xml"};
    RunConversion();
    EXPECT_EQ(fresh.messages, std::vector<std::string>{row.message});
    EXPECT_EQ(fresh.exitStatus, esFailed);
    EXPECT_EQ(fresh.files.count("out.xml"), 0u);
    EXPECT_EQ(fresh.OpenHandleCount(), 0u);
  }
}

TEST_F(ConversionTest, AnOutputOfUnknownKindIsACannotWrite) {
  host.files["in.xml"].content = "a";
  host.files["out.xml"].type = platform::ftUnknown;
  EXPECT_EQ(Run({"in.xml", "out.xml"}), Text(CannotWriteMessage) + "out.xml");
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
    platform::TPlatformDouble fresh;
    SetUp();
    fresh.files["in.xml"].content = row.input;
    fresh.FailCall("ReadFile", 3, 23);
    fresh.argumentWords = {"in.xml", "out.xml"};
    RunConversion();
    EXPECT_EQ(fresh.messages, std::vector<std::string>{"I/O error 23"});
    EXPECT_EQ(fresh.exitStatus, esFailed);
    EXPECT_EQ(fresh.files["out.xml"].content, row.output);
  }
}

TEST_F(ConversionTest, AWriteFailureIsReportedWithItsText) {
  host.files["in.xml"].content = std::string(300, 'a') + "\n";
  host.FailCall("WriteFile", 2, platform::ecAccessDenied);
  EXPECT_EQ(Run({"in.xml", "out.xml"}), "File access denied");
  EXPECT_EQ(host.exitStatus, esFailed);
  // The first buffer reached the file; the one that failed is lost with the rest of the
  // request, and the cut line gets no line end: the file holds a prefix of the output.
  EXPECT_EQ(host.files["out.xml"].content, std::string(128, 'a'));
}

TEST_F(ConversionTest, AFailureWhileClosingTheOutputOfACompleteRunIsReported) {
  host.files["in.xml"].content = "last bytes\n";
  host.FailCall("WriteFile", 1, platform::ecDiskFull);
  EXPECT_EQ(Run({"in.xml", "out.xml"}), "I/O error 112");
  EXPECT_EQ(host.exitStatus, esFailed);
}

TEST_F(ConversionTest, AFailedCloseHandleOfTheOutputIsReported) {
  host.files["in.xml"].content = "a\n";
  host.FailCall("CloseHandle", 2, 1117);
  EXPECT_EQ(Run({"in.xml", "out.xml"}), "I/O error 1117");
  EXPECT_EQ(host.exitStatus, esFailed);
}

// The host's words follow the text of an I/O failure it reported, and nothing else.
TEST_F(ConversionTest, AddsTheHostsWordsToAnIoFailureOnly) {
  struct TWordsCase {
    const char* reason;
    std::string service;
    int32_t code;
    std::string message;
  };
  const std::vector<TWordsCase> cases = {
      {"a write", "WriteFile", platform::ecDiskFull, "I/O error 112 (No space left on device)"},
      {"a code with a text of its own", "ReadFile", platform::ecAccessDenied,
       "File access denied (Permission denied)"},
      {"the host has no words for the code", "ReadFile", 1117, "I/O error 1117"},
      {"an open is told by the driver's message alone", "CreateFileA", platform::ecAccessDenied,
       Text(CannotReadMessage) + "in.xml"},
  };
  for (const TWordsCase& row : cases) {
    SCOPED_TRACE(row.reason);
    platform::TPlatformDouble fresh;
    SetUp();
    fresh.errorDescriptions = {{platform::ecDiskFull, "No space left on device"},
                               {platform::ecAccessDenied, "Permission denied"}};
    fresh.files["in.xml"].content = "a\n";
    fresh.FailCall(row.service, 1, row.code);
    fresh.argumentWords = {"in.xml", "out.xml"};
    RunConversion();
    EXPECT_EQ(fresh.messages, std::vector<std::string>{row.message});
    EXPECT_EQ(fresh.exitStatus, esFailed);
  }
}

TEST_F(ConversionTest, ClosingTheInputIsNeverReported) {
  host.files["in.xml"].content = "a\n";
  host.FailCall("CloseHandle", 1, 6);
  EXPECT_EQ(Run({"in.xml", "out.xml"}), "");
  EXPECT_EQ(host.exitStatus, esComplete);
  EXPECT_EQ(host.files["out.xml"].content, "a\r\n");
}

TEST_F(ConversionTest, AClosingFailureAfterAReportedOneAddsNoSecondReport) {
  host.files["in.xml"].content = std::string(300, 'a') + "\n";
  host.FailCall("WriteFile", 1, platform::ecDiskFull);
  host.FailCall("WriteFile", 3, platform::ecDiskFull);
  EXPECT_EQ(Run({"in.xml", "out.xml"}), "I/O error 112");
  EXPECT_EQ(host.messages.size(), 1u);
}

}  // namespace
