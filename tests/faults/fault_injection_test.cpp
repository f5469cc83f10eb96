// vandrel: every platform call and every allocation of a conversion, made to fail in turn.
//
// A conversion is run once through the platform double to list its platform calls and
// count its allocations; then it is run again for each of them with exactly that one
// failing. Each time: one report, the right one for that point; exit status 1 (or 2 with
// no report, where a line could not be narrowed); the input
// untouched; no output before the output's open, else a prefix of the correct output; and
// reporting "Out of memory" allocates nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "driver/conversion.h"
#include "driver/line_stream.h"
#include "driver/messages.h"
#include "platform/platform_double.h"
#include "recode/recode.h"
#include "steps/steps.h"
#include "textio/text_channel.h"

namespace {

// VANDREL_TEST_STEPS (portable, avx2 or avx512) runs every case at that step level, where
// the build and the processor have it; the build's ctest runs the lower levels that way.
const bool StepLevelChosen = [] {
  const char* wanted = std::getenv("VANDREL_TEST_STEPS");
  if (wanted == nullptr) return false;
  for (int level = 0; level < StepLevelCount; ++level) {
    const TSteps* steps = CompiledSteps(static_cast<TStepLevel>(level));
    if (steps != nullptr && std::string(steps->name) == wanted)
      return UseStepLevel(static_cast<TStepLevel>(level));
  }
  return false;
}();

// The switch of the replaced global allocator below. Only allocations made while counting
// is on are counted or failed: those of the program, never those of the double or the test.
struct TAllocationSwitch {
  bool counting = false;
  long count = 0;
  long failAt = 0;          // 0: none fails
  bool failOnward = false;  // every allocation from failAt on fails, not only that one
  long failedAt = 0;        // the count at the first failure made, 0 when none
};
TAllocationSwitch Allocations;

void* Allocate(std::size_t size) {
  if (Allocations.counting) {
    ++Allocations.count;
    const bool fail = Allocations.failAt != 0 &&
                      (Allocations.count == Allocations.failAt ||
                       (Allocations.failOnward && Allocations.count > Allocations.failAt));
    if (fail) {
      if (Allocations.failedAt == 0) Allocations.failedAt = Allocations.count;
      throw std::bad_alloc();
    }
  }
  if (void* block = std::malloc(size != 0 ? size : 1)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete[](void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  std::free(block);
}

namespace {

using platform::TPlatformDouble;

// Pauses counting for the double's own bookkeeping.
class TUncounted {
 public:
  TUncounted() : was_(Allocations.counting) { Allocations.counting = false; }
  ~TUncounted() { Allocations.counting = was_; }

 private:
  bool was_;
};

// Hands every call on to the double, outside the count, and notes the allocation count at
// each call and at the report.
class TCountingPlatform final : public platform::TPlatform {
 public:
  explicit TCountingPlatform(TPlatformDouble& inner) : inner_(inner) {
    previous_ = platform::ReplacePlatform(this);
  }
  ~TCountingPlatform() override { platform::ReplacePlatform(previous_); }

  std::vector<long> allocationsAtCall;  // by the double's call index
  long allocationsAtReport = -1;

  // Runs one call of the double outside the count.
  template <typename TCall>
  auto Pass(TCall call) {
    TUncounted pause;
    const size_t index = inner_.calls.size();
    if (allocationsAtCall.size() <= index) allocationsAtCall.resize(index + 1, -1);
    allocationsAtCall[index] = Allocations.count;
    return call();
  }

  const char* CommandLine() override {
    return Pass([&] { return inner_.CommandLine(); });
  }
  std::vector<AnsiText> ArgumentWords() override {
    return Pass([&] { return inner_.ArgumentWords(); });
  }
  uint32_t ProgramPath(char* buffer, uint32_t capacity) override {
    return Pass([&] { return inner_.ProgramPath(buffer, capacity); });
  }
  platform::TProgramKind ProgramKind() override { return inner_.ProgramKind(); }
  void WriteReport(const char* text, size_t wordStart, size_t wordLength, const char* reason,
                   const char* caption) override {
    allocationsAtReport = Allocations.count;
    Pass([&] { inner_.WriteReport(text, wordStart, wordLength, reason, caption); });
  }
  void ShowBox(const char* text, size_t wordStart, size_t wordLength, const char* reason,
               const char* caption, uint32_t style) override {
    Pass([&] { inner_.ShowBox(text, wordStart, wordLength, reason, caption, style); });
  }
  bool WindowStationVisible() override {
    return Pass([&] { return inner_.WindowStationVisible(); });
  }
  uint32_t SessionId() override {
    return Pass([&] { return inner_.SessionId(); });
  }
  void Exit(uint32_t status) override {
    Pass([&] { inner_.Exit(status); });
  }
  platform::THandle StandardOutput() override {
    return Pass([&] { return inner_.StandardOutput(); });
  }
  platform::THandle StandardError() override {
    return Pass([&] { return inner_.StandardError(); });
  }
  bool LookUp(const char* path, platform::TEntry& entry, platform::TFailure& failure) override {
    return Pass([&] { return inner_.LookUp(path, entry, failure); });
  }
  platform::THandle OpenInput(const char* path, platform::TFailure& failure) override {
    return Pass([&] { return inner_.OpenInput(path, failure); });
  }
  platform::THandle CreateOutput(const char* path, platform::TFailure& failure) override {
    return Pass([&] { return inner_.CreateOutput(path, failure); });
  }
  bool Read(platform::THandle file, void* buffer, uint32_t count, uint32_t& got,
            platform::TFailure& failure) override {
    return Pass([&] { return inner_.Read(file, buffer, count, got, failure); });
  }
  bool ConfirmDataEnd(platform::THandle file, platform::TFailure& failure) override {
    return Pass([&] { return inner_.ConfirmDataEnd(file, failure); });
  }
  bool Write(platform::THandle file, const void* data, uint32_t count,
             platform::TFailure& failure) override {
    return Pass([&] { return inner_.Write(file, data, count, failure); });
  }
  bool ReadAt(platform::THandle file, uint64_t offset, void* buffer, uint32_t count, uint32_t& got,
              platform::TFailure& failure) override {
    return Pass([&] { return inner_.ReadAt(file, offset, buffer, count, got, failure); });
  }
  bool Close(platform::THandle file, platform::TFailure& failure) override {
    return Pass([&] { return inner_.Close(file, failure); });
  }
  uint32_t ChannelCapacity() override { return inner_.ChannelCapacity(); }
  bool CanReadAt(platform::THandle file) override { return inner_.CanReadAt(file); }
  bool CutBackTo(platform::THandle file, uint64_t size, platform::TFailure& failure) override {
    return Pass([&] { return inner_.CutBackTo(file, size, failure); });
  }
  bool SizeOf(platform::THandle file, uint64_t& size, platform::TFailure& failure) override {
    return Pass([&] { return inner_.SizeOf(file, size, failure); });
  }
  bool CanCutBack(platform::THandle file) override { return inner_.CanCutBack(file); }
  platform::TFileType KindOf(platform::THandle file) override {
    return Pass([&] { return inner_.KindOf(file); });
  }
  AnsiText DescribeError(const platform::TFailure& failure) override {
    return Pass([&] { return inner_.DescribeError(failure); });
  }
  int32_t NarrowUnits(const char16_t* units, int32_t count, char* dest, int32_t capacity,
                      platform::TFailure& failure) override {
    return Pass([&] { return inner_.NarrowUnits(units, count, dest, capacity, failure); });
  }
  int32_t WidenBytes(const char* bytes, int32_t count, char16_t* units, int32_t capacity,
                     platform::TFailure& failure) override {
    return Pass([&] { return inner_.WidenBytes(bytes, count, units, capacity, failure); });
  }

 private:
  TPlatformDouble& inner_;
  platform::TPlatform* previous_ = nullptr;
};

const AnsiText InputPath = "in.xml";
const AnsiText OutputPath = "out.xml";

struct TInput {
  const char* name;
  AnsiText input;
  AnsiText expected;  // the whole correct output
  bool rawCommandLine = false;
  bool outputDevice = false;  // the output is a character device, flushed at every line end
  // Text of the input is missing from the output (a line comes out empty, or a 26 ends the
  // data with more after it): exit status 2.
  bool textMissing = false;
  // Lines through buffers of this capacity, holding at most held bytes of a line, from an
  // input of this type.
  uint32_t capacity = 128;
  size_t held = DefaultHeldLineBytes;
  platform::TFileType inputType = platform::ftDisk;
};

void PrintTo(const TInput& row, std::ostream* out) {
  *out << row.name;
}

// One run of the conversion, from clean process-wide state.
struct TRun {
  TPlatformDouble host;
  TCountingPlatform counting{host};

  explicit TRun(const TInput& row) {
    host.files[InputPath].content = row.input;
    if (row.rawCommandLine)
      host.commandLine = "\"C:\\Program Files\\vandrel.exe\" " + InputPath + " " + OutputPath;
    else
      host.argumentWords = {InputPath, OutputPath};
    if (row.outputDevice) host.files[OutputPath].type = platform::ftChar;
    host.channelCapacity = row.capacity;
    host.files[InputPath].type = row.inputType;
    SetHeldLineBytes(row.held);
  }
  ~TRun() { SetHeldLineBytes(DefaultHeldLineBytes); }

  void Convert(long failAllocationAt = 0, bool failOnward = false) {
    InputChannel = TTextChannel{};
    OutputChannel = TTextChannel{};
    AnsiText().swap(CurrentLine);  // storage from an earlier run would hide allocations
    AnsiText().swap(LinePrefix);
    AnsiText().swap(DeclarationText);
    PendingIoError = 0;
    Allocations = TAllocationSwitch{};
    Allocations.failAt = failAllocationAt;
    Allocations.failOnward = failOnward;
    Allocations.counting = true;
    RunConversion();
    Allocations.counting = false;
  }

  const AnsiText* Output() const {
    auto file = host.files.find(OutputPath);
    return file == host.files.end() ? nullptr : &file->second.content;
  }
};

AnsiText IoErrorText(int32_t code) {
  switch (code) {
    case 2:
      return "File not found";
    case 5:
      return "File access denied";
    default:
      return "I/O error " + std::to_string(code);
  }
}

std::vector<AnsiText> SplitLines(const AnsiText& output) {
  std::vector<AnsiText> lines;
  size_t from = 0;
  for (size_t end; (end = output.find("\r\n", from)) != AnsiText::npos; from = end + 2)
    lines.push_back(output.substr(from, end - from));
  return lines;
}

bool IsPrefix(const AnsiText& prefix, const AnsiText& whole) {
  return whole.compare(0, prefix.size(), prefix) == 0 && prefix.size() <= whole.size();
}

AnsiText Repeat(const AnsiText& piece, size_t times) {
  AnsiText text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Pads line with x up to where its next byte is at offset edge of the whole input.
AnsiText PadTo(const AnsiText& before, size_t edge) {
  return AnsiText(edge - before.size(), 'x');
}

TInput BufferEdgeInput() {
  TInput row{"CR LF, lone CR and 26 on 128-byte fill edges", "", ""};
  AnsiText& in = row.input;
  in += PadTo(in, 127) + "\r\n";  // CR the 128th byte, LF the 129th
  const AnsiText first = in.substr(0, in.size() - 2);
  const size_t second = in.size();
  in += PadTo(in, 255) + "\r" + "c\n";  // a lone CR as the 256th byte is dropped
  const AnsiText secondLine = in.substr(second, 255 - second) + "c";
  const size_t third = in.size();
  in += PadTo(in, 383);
  const AnsiText thirdLine = in.substr(third);
  in +=
      "\x1A"
      "after the end\n";  // a 26 as the 384th byte ends the data, text after it
  row.expected = first + "\r\n" + secondLine + "\r\n" + thirdLine + "\r\n";
  row.textMissing = true;
  return row;
}

// Every way of the streamed conversion in one input: line 1 with the mark and declaration,
// lines that lie whole in the buffer and lines that cross its end, a dropped CR, a long line,
// a line that does not decode, and a last line without a line end.
TInput StreamedInput(const char* name, uint32_t capacity, size_t held,
                     platform::TFileType inputType) {
  const AnsiText privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
  const AnsiText privet1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";
  TInput row{name, "", ""};
  row.input = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>\n<b>" + privet +
              "</b>\r\nx\ry\n" + Repeat(privet, 8) + "\n\xC3\x28\n" + Repeat("z", 50) + "\n<c/>";
  row.expected = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<a>\r\n<b>" + privet1251 +
                 "</b>\r\nxy\r\n" + Repeat(privet1251, 8) + "\r\n\r\n" + Repeat("z", 50) +
                 "\r\n<c/>\r\n";
  row.textMissing = true;
  row.capacity = capacity;
  row.held = held;
  row.inputType = inputType;
  return row;
}

std::vector<TInput> Inputs() {
  const AnsiText privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
  const AnsiText privet1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";
  return {
      {"empty", "", "\r\n"},
      {"BOM and declaration",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>" + privet + "</a>\n",
       "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<a>" + privet1251 + "</a>\r\n"},
      {"raw command line", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<a/>\r\n",
       "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<a/>\r\n", true},
      {"lines over 255 and 4095 bytes",
       Repeat("x", 300) + "\n" + Repeat("\xD0\xAF", 2048) + "\n" + Repeat("y", 4100),
       Repeat("x", 300) + "\r\n" + Repeat("\xDF", 2048) + "\r\n" + Repeat("y", 4100) + "\r\n"},
      {"3000 units, narrowed by the second capacity rule", "<a>\n" + Repeat(privet, 500) + "\n",
       "<a>\r\n" + Repeat(privet1251, 500) + "\r\n"},
      {"malformed line between good ones", "<a>\n\xC3\x28 bad\n<b>" + privet + "</b>\n",
       "<a>\r\n\r\n<b>" + privet1251 + "</b>\r\n", false, false, true},
      {"output on a character device", "<a>\n" + Repeat("z", 200) + "\n" + privet + "\n",
       "<a>\r\n" + Repeat("z", 200) + "\r\n" + privet1251 + "\r\n", false, true},
      BufferEdgeInput(),
      StreamedInput("streamed, long lines read again", 16, 40, platform::ftDisk),
      StreamedInput("streamed, long lines held from a pipe", 16, 40, platform::ftPipe),
      StreamedInput("streamed, line 1 long too", 7, 5, platform::ftDisk),
  };
}

// What the run must give when the one failure is at a given point.
struct TExpectation {
  AnsiText message;  // empty: no report at all
  bool outputAbsent = false;
  bool complete = false;      // the output is the whole correct output
  bool oneLineEmpty = false;  // the whole output but for one line narrowed to nothing
};

class FaultInjection : public testing::TestWithParam<TInput> {
 protected:
  // Checks the invariants of a run with one failure.
  void CheckRun(TRun& run, const TExpectation& expect) {
    const TInput& row = GetParam();
    if (expect.message.empty()) {
      EXPECT_TRUE(run.host.messages.empty());
      EXPECT_EQ(run.host.exitStatus,
                row.textMissing || expect.oneLineEmpty ? esTextMissing : esComplete);
    } else {
      ASSERT_EQ(run.host.messages.size(), 1u);
      EXPECT_EQ(run.host.messages[0], expect.message);
      EXPECT_EQ(run.host.exitStatus, esFailed);
    }
    EXPECT_EQ(run.host.files[InputPath].content, row.input) << "the input was changed";
    const AnsiText* output = run.Output();
    if (expect.outputAbsent && row.outputDevice) {
      EXPECT_EQ(*output, "") << "the device was written";
      return;
    }
    if (expect.outputAbsent) {
      EXPECT_EQ(output, nullptr) << "the output exists";
      return;
    }
    ASSERT_NE(output, nullptr);
    if (expect.complete) {
      EXPECT_EQ(*output, row.expected);
    } else if (expect.oneLineEmpty) {
      const std::vector<AnsiText> got = SplitLines(*output);
      const std::vector<AnsiText> want = SplitLines(row.expected);
      ASSERT_EQ(got.size(), want.size());
      int differing = 0;
      for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] == want[i]) continue;
        ++differing;
        EXPECT_EQ(got[i], "") << "line " << i;
      }
      EXPECT_EQ(differing, 1);
    } else {
      EXPECT_TRUE(IsPrefix(*output, row.expected))
          << "not a prefix of the correct output; " << output->size() << " bytes";
    }
  }
};

// Platform calls whose failure the run must meet; the others cannot fail.
bool CanFail(const std::string& service) {
  return service == "LookUp" || service == "OpenInput" || service == "CreateOutput" ||
         service == "KindOf" || service == "Read" || service == "ConfirmDataEnd" ||
         service == "Write" || service == "ReadAt" || service == "Close" ||
         service == "NarrowUnits" || service == "WidenBytes";
}

TEST_P(FaultInjection, EveryPlatformCallFailingInTurn) {
  const TInput& row = GetParam();
  TRun base(row);
  base.Convert();
  ASSERT_TRUE(base.host.messages.empty());
  ASSERT_EQ(base.host.exitStatus, row.textMissing ? esTextMissing : esComplete);
  ASSERT_EQ(*base.Output(), row.expected);
  const std::vector<platform::TRecordedCall> calls = base.host.calls;

  const AnsiText notFound = AnsiText(Utf8Messages.notFound) + InputPath;
  const AnsiText cannotRead = AnsiText(Utf8Messages.cannotRead) + InputPath;
  const AnsiText cannotWrite = AnsiText(Utf8Messages.cannotWrite) + OutputPath;
  // The output's open: a read that fails before it, while line 1 is looked at, leaves none.
  size_t outputOpen = 0;
  while (outputOpen < calls.size() && calls[outputOpen].name != "CreateOutput") ++outputOpen;
  ASSERT_LT(outputOpen, calls.size());
  size_t injected = 0;
  for (size_t index = 0; index < calls.size(); ++index) {
    const std::string& service = calls[index].name;
    if (!CanFail(service)) continue;
    int occurrence = 0;
    for (size_t i = 0; i <= index; ++i) occurrence += calls[i].name == service;
    for (int32_t code : {2, 5, 32, 112, 1117}) {
      SCOPED_TRACE(service + " #" + std::to_string(occurrence) + " (call " + std::to_string(index) +
                   ") fails with " + std::to_string(code));
      TExpectation expect;
      if (service == "LookUp") {
        expect = {notFound, true};
      } else if (service == "OpenInput") {
        expect = {cannotRead, true};
      } else if (service == "CreateOutput") {
        expect = {cannotWrite, true};
      } else if (service == "KindOf") {
        // The output's kind decides its open; the input's, asked by a streamed long line,
        // only whether the line can be read again: unknown, it is held instead.
        expect = occurrence == 1 ? TExpectation{cannotWrite} : TExpectation{"", false, true};
      } else if (service == "Write" && calls[index].handle == platform::StdErrorHandle) {
        expect = {"", false, true};  // the note of emptied lines is lost; the status tells
      } else if (service == "Read" || service == "ConfirmDataEnd" || service == "Write" ||
                 service == "ReadAt") {
        expect = {IoErrorText(code), index < outputOpen};
      } else if (service == "Close") {
        // The input's close is never reported; the output's is, as its last bytes may be lost.
        expect = occurrence == 1 ? TExpectation{"", false, true} : TExpectation{IoErrorText(code)};
      } else if ((service == "NarrowUnits" && occurrence == 1) || service == "WidenBytes") {
        // The map of units with a form of their own is made before the output is opened.
        expect = {IoErrorText(code), true};
      } else if (service == "NarrowUnits") {
        expect = {"", false, false, true};  // a line the platform cannot narrow comes out empty
      }
      TRun run(row);
      run.host.FailCallAt(index, code);
      run.Convert();
      ASSERT_EQ(run.host.calls.size() > index && run.host.calls[index].failed, true)
          << "the run took another course before the failing call";
      CheckRun(run, expect);
      ++injected;
      if (HasFailure()) return;  // one broken point tells enough
    }
  }
  EXPECT_GT(injected, 0u);
}

TEST_P(FaultInjection, EveryAllocationFailingInTurn) {
  const TInput& row = GetParam();
  TRun base(row);
  base.Convert();
  ASSERT_EQ(*base.Output(), row.expected);
  const long total = Allocations.count;
  // The allocation count when the output was opened: a failure up to it leaves no output.
  long beforeOutputOpen = -1;
  for (size_t index = 0; index < base.host.calls.size(); ++index)
    if (base.host.calls[index].name == "CreateOutput")
      beforeOutputOpen = base.counting.allocationsAtCall[index];
  ASSERT_GE(beforeOutputOpen, 0);

  for (bool onward : {false, true}) {
    for (long k = 1; k <= total; ++k) {
      SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(total) +
                   (onward ? " and every one after it" : "") + " fails");
      TRun run(row);
      run.Convert(k, onward);
      ASSERT_EQ(Allocations.failedAt, k);
      CheckRun(run, {"Out of memory", k <= beforeOutputOpen});
      EXPECT_EQ(run.counting.allocationsAtReport, k) << "reporting allocated";
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, FaultInjection, testing::ValuesIn(Inputs()),
                         [](const testing::TestParamInfo<TInput>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != 0; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

// An open fails while storage is exhausted: neither the error's text nor the driver's own
// message can be made, and "Out of memory" is shown in their place, once.
TEST(FaultInjectionRegression, OpenFailureWhileStorageIsExhausted) {
  const TInput row{"", "<a/>\n", "<a/>\r\n"};
  for (const char* open : {"OpenInput", "CreateOutput"}) {
    SCOPED_TRACE(open);
    TRun probe(row);
    probe.host.FailCall(open, 1, 5);
    probe.Convert();
    ASSERT_EQ(probe.host.messages.size(), 1u);
    size_t index = 0;
    while (index < probe.host.calls.size() && probe.host.calls[index].name != open) ++index;
    const long atOpen = probe.counting.allocationsAtCall[index];

    TRun run(row);
    run.host.FailCall(open, 1, 5);
    run.Convert(atOpen + 1, true);
    ASSERT_EQ(Allocations.failedAt, atOpen + 1);
    EXPECT_EQ(run.host.messages, std::vector<AnsiText>{"Out of memory"});
    EXPECT_EQ(run.host.exitStatus, esFailed);
    EXPECT_EQ(run.Output(), nullptr);
  }
}

// A write that fails part way through a line loses a block from the middle of the output.
// The line's CR LF must not follow the gap (at close, or at once on a device), where it
// would end the cut line as if it were whole.
TEST(FaultInjectionRegression, NoLineEndAfterAWriteGap) {
  TInput row{"", Repeat("a", 100) + "\n" + Repeat("b", 300) + "\n", ""};
  TRun run(row);
  run.host.FailCall("Write", 1, 112);
  run.Convert();
  ASSERT_EQ(run.host.messages, std::vector<AnsiText>{"I/O error 112"});
  EXPECT_EQ(*run.Output(), "") << "bytes after the lost block reached the file";
}

// A channel whose host moves more than its own 128 bytes a call takes a buffer of that size;
// without storage for it the channel works through its own 128 bytes, and the run is the
// same, only slower: no failure is reported.
TEST(FaultInjectionRegression, AChannelWithoutStorageForItsBufferKeepsItsOwn) {
  TInput row{"", Repeat("ab\n", 200) + Repeat("\xD0\xAF", 300),
             Repeat("ab\r\n", 200) + Repeat("\xDF", 300) + "\r\n"};
  row.capacity = 4096;
  TRun probe(row);
  probe.Convert();
  ASSERT_EQ(*probe.Output(), row.expected);
  // Each buffer is the first storage taken after the last call of its channel's open: the
  // input's OpenInput, the output's KindOf.
  const std::vector<platform::TRecordedCall>& calls = probe.host.calls;
  const struct {
    const char* channel;
    const char* opening;
    const char* moves;
  } channels[] = {{"input", "OpenInput", "Read"}, {"output", "KindOf", "Write"}};
  for (const auto& channel : channels) {
    SCOPED_TRACE(std::string("no storage for the buffer of the ") + channel.channel);
    size_t index = 0;
    while (calls[index].name != channel.opening) ++index;
    const long buffer = probe.counting.allocationsAtCall[index] + 1;
    TRun run(row);
    run.Convert(buffer);
    ASSERT_EQ(Allocations.failedAt, buffer);
    EXPECT_TRUE(run.host.messages.empty());
    EXPECT_EQ(run.host.exitStatus, esComplete);
    EXPECT_EQ(*run.Output(), row.expected);
    for (const platform::TRecordedCall& call : run.host.CallsOf(channel.moves))
      EXPECT_LE(call.count, ChannelBufferSize) << "the channel moved more than its own buffer";
  }
}

}  // namespace
