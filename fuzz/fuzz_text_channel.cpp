// vandrel: fuzzes the text channel over files in memory against the tests' model of lines.
//
// The first byte sets how many bytes one read delivers at most (0: all it asks for), the
// second the channel's capacity and how a lone CR reads, the rest is the file. Read line by
// line as the conversion does, as copies and in place in the buffer, the file must give the
// lines the reference gives, and the CRs it drops; written back through an output channel,
// those lines must arrive whole, with CR LF, in writes of exactly the capacity but the last.
// All of it at the real long-line size and at one of a few hundred bytes, which this
// target's inputs pass.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform_double.h"
#include "steps/steps.h"
#include "tests/reference_model.h"
#include "tests/tested_steps.h"
#include "textio/text_channel.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

// Reads file as the conversion does, then writes its lines back; aborts where the channel
// strays from the reference.
void CheckFile(const AnsiText& file, uint32_t readLimit, uint32_t capacity, TLineMode mode) {
  platform::TPlatformDouble host;
  host.readLimit = readLimit;
  host.channelCapacity = capacity;
  host.files["in"].content = file;
  PendingIoError = 0;

  TTextChannel input{};
  BindChannel(input, "in");
  input.lineMode = mode;
  OpenChannelForReading(input);
  Check(PendingIoError == 0);
  std::vector<AnsiText> lines;
  AnsiText line;
  do {
    ReadLineText(input, line);
    SkipLineEnd(input);
    Check(PendingIoError == 0);
    lines.push_back(line);
  } while (!AtInputEnd(input));
  Check(PendingIoError == 0);
  Check(AtInputEnd(input));  // the end stays the end
  CloseChannel(input);
  Check(PendingIoError == 0);
  model::TDropped dropped;
  const std::vector<std::string> expected = model::SplitLines(file, mode == lmLoneCrEnds, &dropped);
  Check(lines == std::vector<AnsiText>(expected.begin(), expected.end()));
  Check(input.crsDropped == dropped.count && input.firstCrDropLine == dropped.firstLine);
  for (const platform::TRecordedCall& call : host.CallsOf("Read")) Check(call.count == capacity);

  // In place: a line that lies whole in the buffer straight from it, any other run by run.
  OpenChannelForReading(input);
  std::vector<AnsiText> inPlace;
  do {
    AnsiText text;
    const TWholeLine whole = FindWholeLine(input);
    if (whole.whole) {
      text.assign(input.bufferData + input.cursorIndex, whole.textLength);
      TakeWholeLine(input, whole);
    } else {
      for (TLineRun run{}; !run.lineEnded;) {
        run = TakeLineRun(input, UINT32_MAX);
        text.append(run.bytes, run.count);
      }
      SkipLineEnd(input);
    }
    Check(PendingIoError == 0);
    inPlace.push_back(text);
  } while (!AtInputEnd(input));
  CloseChannel(input);
  Check(inPlace == lines);

  TTextChannel output{};
  BindChannel(output, "out");
  OpenChannelForWriting(output);
  AnsiText written;
  for (const AnsiText& text : lines) {
    WriteText(output, text);
    WriteLineEnd(output);
    written += text + "\r\n";
  }
  CloseChannel(output);
  Check(PendingIoError == 0);
  Check(host.files["out"].content == written);
  const std::vector<platform::TRecordedCall> writes = host.CallsOf("Write");
  for (size_t i = 0; i + 1 < writes.size(); ++i) Check(writes[i].count == capacity);
  Check(!writes.empty() && writes.back().count >= 1 && writes.back().count <= capacity);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Reads of 1-130 bytes: short, exact and over-long.
  const uint32_t readLimit = data[0] != 0 ? data[0] % 130 + 1 : UINT32_MAX;
  static const uint32_t Capacities[] = {128, 1, 2, 3, 7, 64, 200};
  const uint32_t capacity = Capacities[data[1] % 7];
  // A lone CR dropped, or ending a line as XML reads it.
  const TLineMode mode = data[1] / 7 % 2 == 0 ? lmDropLoneCr : lmLoneCrEnds;
  // The line-end scan at each step level in turn, where the processor has it.
  UseTestedSteps(static_cast<int>(size % TestedStepCount));
  const AnsiText file(reinterpret_cast<const char*>(data + 2), size - 2);
  // The small size moves with the input's length, across fills and chunks.
  for (const size_t longLine : {DefaultLongLineSize, MinLongLineSize + size % 256}) {
    SetLongLineSize(longLine);
    CheckFile(file, readLimit, capacity, mode);
  }
  SetLongLineSize(DefaultLongLineSize);
  return 0;
}
