// vandrel: fuzzes both ways of converting against the tests' model of a conversion.
//
// The first byte sets the channel's capacity and the mode (by default, or --xml), the second
// how much of a line is held and the input's kind (a disk file, whose longer lines are read
// again, or a pipe, whose lines are held all the same), the rest is the file. Through the
// buffers so, and through the 128 bytes of a host that reads no file again, it must give the
// model's bytes, exit status, message and standard error (tests/reference_model.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "driver/conversion.h"
#include "driver/line_stream.h"
#include "platform/platform_double.h"
#include "steps/steps.h"
#include "tests/reference_model.h"
#include "tests/tested_steps.h"

namespace {

struct TOutcome {
  bool made;  // whether the output was made: an input not in UTF-8 is refused before it
  AnsiText output;
  std::vector<AnsiText> messages;
  AnsiText standardError;
  uint32_t status;
};

TOutcome Convert(const AnsiText& file, bool xml, bool readsAtOffset, uint32_t capacity,
                 platform::TFileType kind) {
  platform::TPlatformDouble host;
  host.files["in.xml"].content = file;
  host.files["in.xml"].type = kind;
  host.argumentWords = {"in.xml", "out.xml"};
  if (xml) host.argumentWords.insert(host.argumentWords.begin(), "--xml");
  host.readsAtOffset = readsAtOffset;
  host.channelCapacity = capacity;
  InputChannel = TTextChannel{};
  OutputChannel = TTextChannel{};
  CurrentLine.clear();
  LinePrefix.clear();
  DeclarationText.clear();
  PendingIoError = 0;
  RunConversion();
  if (!host.exitStatus) std::abort();
  const auto output = host.files.find("out.xml");
  const bool made = output != host.files.end();
  return {made, made ? output->second.content : AnsiText(), host.messages, host.standardError,
          *host.exitStatus};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const uint32_t Capacities[] = {128, 1, 2, 3, 7, 64, 200, 4096};
  const uint32_t capacity = Capacities[data[0] % 8];
  const bool xml = (data[0] & 8) != 0;
  const size_t held = data[1] % 64 == 0 ? DefaultHeldLineBytes : data[1] % 64;
  const platform::TFileType kind = data[1] >= 128 ? platform::ftPipe : platform::ftDisk;
  UseTestedSteps(static_cast<int>(size % TestedStepCount));
  const AnsiText file(reinterpret_cast<const char*>(data + 2), size - 2);
  const model::TRun expected = model::Convert(file, xml);
  const std::vector<AnsiText> messages =
      expected.refused ? std::vector<AnsiText>{expected.message} : std::vector<AnsiText>{};
  const TOutcome whole = Convert(file, xml, false, 128, platform::ftDisk);
  SetHeldLineBytes(held);
  const TOutcome streamed = Convert(file, xml, true, capacity, kind);
  SetHeldLineBytes(DefaultHeldLineBytes);
  for (const TOutcome* run : {&whole, &streamed}) {
    if (run->made == expected.refused || run->output != expected.output ||
        run->messages != messages || run->status != expected.status ||
        run->standardError != expected.standardError)
      std::abort();
  }
  return 0;
}
