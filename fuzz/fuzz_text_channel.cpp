// vandrel: fuzzes the text channel over files in memory against a plain line splitter.
//
// The first byte sets how many bytes one read delivers at most (0: all it asks for), the
// rest is the file. Read line by line as the conversion does, the file must give the lines
// the reference gives; written back through an output channel, those lines must arrive
// whole, with CR LF, in writes of exactly 128 bytes but the last. All of it at the real
// long-line size and at one of a few hundred bytes, which this target's inputs pass.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform_double.h"
#include "steps/steps.h"
#include "textio/text_channel.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

// A byte 26 ends the data; an LF ends a line; every CR is left out, whether it belongs to
// a CR LF or stands alone; the first line exists even in an empty file.
std::vector<AnsiText> ReferenceLines(const AnsiText& file) {
  const AnsiText data = file.substr(0, file.find('\x1A'));
  std::vector<AnsiText> lines(1);
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\n') {
      if (i + 1 < data.size()) lines.emplace_back();
    } else if (data[i] != '\r') {
      lines.back() += data[i];
    }
  }
  return lines;
}

// Reads file as the conversion does, then writes its lines back; aborts where the channel
// strays from the reference.
void CheckFile(const AnsiText& file, uint32_t readLimit) {
  platform::TPlatformDouble host;
  host.readLimit = readLimit;
  host.files["in"].content = file;
  PendingIoError = 0;

  TTextChannel input{};
  BindChannel(input, "in");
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
  Check(lines == ReferenceLines(file));
  for (const platform::TRecordedCall& call : host.CallsOf("ReadFile")) Check(call.count == 128);

  TTextChannel output{};
  BindChannel(output, "out");
  OpenChannelForWriting(output);
  AnsiText expected;
  for (const AnsiText& text : lines) {
    WriteText(output, text);
    WriteLineEnd(output);
    expected += text + "\r\n";
  }
  CloseChannel(output);
  Check(PendingIoError == 0);
  Check(host.files["out"].content == expected);
  const std::vector<platform::TRecordedCall> writes = host.CallsOf("WriteFile");
  for (size_t i = 0; i + 1 < writes.size(); ++i) Check(writes[i].count == 128);
  Check(!writes.empty() && writes.back().count >= 1 && writes.back().count <= 128);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Reads of 1-130 bytes: short, exact and over-long.
  const uint32_t readLimit = data[0] != 0 ? data[0] % 130 + 1 : UINT32_MAX;
  // The line-end scan at each step level in turn, where the processor has it.
  if (!UseStepLevel(static_cast<TStepLevel>(size % StepLevelCount))) UseStepLevel(BestStepLevel());
  const AnsiText file(reinterpret_cast<const char*>(data + 1), size - 1);
  // The small size moves with the input's length, across fills and chunks.
  for (const size_t longLine : {DefaultLongLineSize, MinLongLineSize + size % 256}) {
    SetLongLineSize(longLine);
    CheckFile(file, readLimit);
  }
  SetLongLineSize(DefaultLongLineSize);
  return 0;
}
