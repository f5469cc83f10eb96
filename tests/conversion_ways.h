// vandrel tests: the ways a conversion can take through the platform double, and one run
// of it, as a new process would make it.
#pragma once

#include <string>
#include <vector>

#include "driver/conversion.h"
#include "driver/line_stream.h"
#include "platform/platform_double.h"
#include "textio/text_channel.h"

// A way the conversion's lines can take through the channels' buffers: at a capacity,
// holding at most held bytes of a line, from a disk file (a longer line goes straight to a
// disk output, or is read again for any other, where the host reads files again at an
// offset) or a pipe (it is held all the same).
struct TWay {
  const char* name;
  bool readsAtOffset;
  uint32_t capacity;
  size_t held;
  platform::TFileType inputType;
  platform::TFileType outputType = platform::ftDisk;
};

inline const std::vector<TWay> Ways = {
    {"a host that reads nothing again, capacity 128", false, 128, 1, platform::ftDisk,
     platform::ftPipe},
    {"streamed, capacity 1", true, 1, DefaultHeldLineBytes, platform::ftDisk},
    {"streamed, capacity 7", true, 7, DefaultHeldLineBytes, platform::ftDisk},
    {"streamed, capacity 128", true, 128, DefaultHeldLineBytes, platform::ftDisk},
    {"streamed, capacity 4096", true, 4096, DefaultHeldLineBytes, platform::ftDisk},
    {"streamed, every line straight out", true, 5, 1, platform::ftDisk},
    {"streamed, every line straight out, capacity 3", true, 3, 2, platform::ftDisk},
    {"streamed, every line read again", true, 5, 1, platform::ftDisk, platform::ftPipe},
    {"streamed, every line read again in 3-byte reads", true, 3, 2, platform::ftDisk,
     platform::ftPipe},
    {"streamed, every line held from a pipe", true, 5, 1, platform::ftPipe},
};

// The run expects what a new process has: nothing bound, nothing pending.
inline void ClearRunGlobals() {
  InputChannel = TTextChannel{};
  OutputChannel = TTextChannel{};
  CurrentLine.clear();
  LinePrefix.clear();
  DeclarationText.clear();
  PendingIoError = 0;
}

// Whether the host of way reads the input again at an offset, as a POSIX host reads a disk
// file: the model's readAgain.
inline bool ReadsAgain(const TWay& way) {
  return way.readsAtOffset && way.inputType == platform::ftDisk;
}

// Sets up on to take way.
inline void SetUpWay(platform::TPlatformDouble& on, const TWay& way) {
  on.readsAtOffset = way.readsAtOffset;
  on.channelCapacity = way.capacity;
  on.files["in.xml"].type = way.inputType;
  on.files["out.xml"].type = way.outputType;
  SetHeldLineBytes(way.held);
}

// What one run made: whether it made the output, and its bytes, status, messages and
// standard error.
struct TWayRun {
  bool made = false;
  std::string output;
  uint32_t status = UINT32_MAX;
  std::vector<std::string> messages;
  std::string standardError;
};

// Converts input (in.xml) into out.xml, by default or with --xml, taking way on a host as
// a new process finds it.
inline TWayRun RunWay(const std::string& input, bool xml, const TWay& way) {
  ClearRunGlobals();
  platform::TPlatformDouble host;
  SetUpWay(host, way);
  host.files["in.xml"].content = input;
  host.argumentWords = {"in.xml", "out.xml"};
  if (xml) host.argumentWords.insert(host.argumentWords.begin(), "--xml");
  RunConversion();
  SetHeldLineBytes(DefaultHeldLineBytes);
  TWayRun run;
  const auto output = host.files.find("out.xml");
  run.made = output != host.files.end() && !host.CallsOf("CreateOutput").empty();
  if (run.made) run.output = output->second.content;
  if (host.exitStatus) run.status = *host.exitStatus;
  run.messages = host.messages;
  run.standardError = host.standardError;
  return run;
}
