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
#include "tests/conversion_ways.h"
#include "tests/reference_model.h"
#include "tests/tested_steps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const uint32_t Capacities[] = {128, 1, 2, 3, 7, 64, 200, 4096};
  const uint32_t capacity = Capacities[data[0] % 8];
  const bool xml = (data[0] & 8) != 0;
  const size_t held = data[1] % 64 == 0 ? DefaultHeldLineBytes : data[1] % 64;
  const platform::TFileType kind = data[1] >= 128 ? platform::ftPipe : platform::ftDisk;
  UseTestedSteps(static_cast<int>(size % TestedStepCount));
  const AnsiText file(reinterpret_cast<const char*>(data + 2), size - 2);
  const TWay wholeWay = {"", false, 128, DefaultHeldLineBytes, platform::ftDisk};
  const TWay streamedWay = {"", true, capacity, held, kind};
  for (const TWay* way : {&wholeWay, &streamedWay}) {
    const model::TRun expected = model::Convert(file, xml, "in.xml", ReadsAgain(*way));
    const std::vector<std::string> messages =
        expected.refused ? std::vector<std::string>{expected.message} : std::vector<std::string>{};
    const TWayRun run = RunWay(file, xml, *way);
    if (run.made == expected.refused || run.output != expected.output || run.messages != messages ||
        run.status != expected.status || run.standardError != expected.standardError)
      std::abort();
  }
  return 0;
}
