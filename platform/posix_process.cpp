// vandrel: the POSIX host's process: start-up, the standard descriptors, the command line
// and the one report line on standard error.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>

#include "platform/codepage_1251.h"
#include "platform/posix_host.h"

namespace platform {

namespace {

// The one report line on standard error, gathered in a fixed buffer: a usual line goes out
// in one write, a longer one in several as the buffer fills. Nothing is left to tell the
// user when standard error itself fails.
class TReportLine {
 public:
  void Add(const char* text) {
    while (*text != 0) Put(*text++);
  }
  // A byte below 0x20 or 0x7F is written as its C escape (\n, \x1B): a path may hold a
  // newline, which would split the line, or a terminal's control sequence.
  void AddEscaped(const char* text) {
    static const char Hex[] = "0123456789ABCDEF";
    static const char Named[] = "abtnvfr";  // the escapes of 7 to 13
    for (; *text != 0; ++text) {
      const unsigned char byte = static_cast<unsigned char>(*text);
      if (byte >= 0x20 && byte != 0x7F) {
        Put(*text);
      } else if (byte >= 7 && byte <= 13) {
        Put('\\');
        Put(Named[byte - 7]);
      } else {
        Put('\\');
        Put('x');
        Put(Hex[byte >> 4]);
        Put(Hex[byte & 0xF]);
      }
    }
  }
  void Finish() {
    Put('\n');
    Flush();
  }

 private:
  void Put(char byte) {
    if (used_ == sizeof bytes_) Flush();
    bytes_[used_++] = byte;
  }
  void Flush() {
    WriteAll(STDERR_FILENO, bytes_, used_);
    used_ = 0;
  }

  char bytes_[1024];
  size_t used_ = 0;
};

// A standard descriptor closed at start would be taken by the next file opened, and a
// report meant for standard error would land in the output: each gets a stand-in first.
// The root folder held as a path reads and writes nothing, as a closed descriptor, and
// /dev/stdin or /dev/stdout named for it is a folder and refused: /dev/null would take an
// empty input, or swallow the output, and the run would claim success. Where there are no
// path-only opens, /dev/null is the best there is.
void HoldClosedStandardDescriptors() {
  for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) {
    if (fcntl(standard, F_GETFD) >= 0 || errno != EBADF) continue;
#ifdef O_PATH
    if (open("/", O_PATH | O_DIRECTORY) >= 0) continue;
#endif
    open("/dev/null", O_RDWR);
  }
}

}  // namespace

bool WriteAll(int fd, const char* data, size_t count) {
  while (count > 0) {
    const ssize_t n = Retried([&] { return write(fd, data, count); });
    if (n < 0) return false;
    data += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

void TPosixPlatform::Start(int argc, char** argv) {
  HoldClosedStandardDescriptors();
  argumentCount_ = argc;
  arguments_ = argv;
  // A write to a pipe whose reader has gone must fail with EPIPE, and a write beyond the
  // file size limit with EFBIG, not kill the process before the failure is reported.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // The user's locale is loaded when the host's words for a failure are first wanted: it
  // costs a good part of a short run that never needs them.
  wantsUsersLocale_ = true;
}

void TPosixPlatform::UseUsersLocale() {
  if (!wantsUsersLocale_) return;
  wantsUsersLocale_ = false;
  // The host's words for a failure come in the user's language and character set. Only
  // these two categories: numbers and everything else keep the C locale's forms.
  setlocale(LC_CTYPE, "");
  setlocale(LC_MESSAGES, "");
}

const char* TPosixPlatform::CommandLine() {
  return nullptr;
}

std::vector<AnsiText> TPosixPlatform::ArgumentWords() {
  std::vector<AnsiText> words;
  for (int i = 1; i < argumentCount_; ++i) words.emplace_back(arguments_[i]);
  return words;
}

uint32_t TPosixPlatform::ProgramPath(char* buffer, uint32_t capacity) {
  // Linux names the program's own file here; elsewhere the call fails and argv[0] serves.
  ssize_t length = readlink("/proc/self/exe", buffer, capacity);
  if (length > 0) return static_cast<uint32_t>(length);
  if (argumentCount_ < 1) return 0;
  uint32_t n = 0;
  for (const char* p = arguments_[0]; *p != 0 && n < capacity; ++p) buffer[n++] = *p;
  return n;
}

TProgramKind TPosixPlatform::ProgramKind() {
  return pkCommand;
}

void TPosixPlatform::WriteReport(const char* text, size_t /*wordStart*/, size_t /*wordLength*/,
                                 const char* reason, const char* caption) {
  // One line on standard error, put together without allocating. Words and messages are
  // both UTF-8 here: the word needs nothing of its own.
  TReportLine line;
  line.Add(caption);
  line.Add(": ");
  line.AddEscaped(text);
  if (*reason != 0) {
    line.Add(" (");
    line.AddEscaped(reason);
    line.Add(")");
  }
  line.Finish();
}

// A command shows no box: its line on standard error has told the user.
void TPosixPlatform::ShowBox(const char* /*text*/, size_t /*wordStart*/, size_t /*wordLength*/,
                             const char* /*reason*/, const char* /*caption*/, uint32_t /*style*/) {}

// Never asked: a command shows no box.
bool TPosixPlatform::WindowStationVisible() {
  return false;
}
uint32_t TPosixPlatform::SessionId() {
  return 0;
}

void TPosixPlatform::Exit(uint32_t status) {
  std::exit(static_cast<int>(status));
}

THandle TPosixPlatform::StandardOutput() {
  return STDOUT_FILENO;
}

THandle TPosixPlatform::StandardError() {
  return STDERR_FILENO;
}

// The tables cannot fail but where the result does not fit, which no code tells better.
int32_t TPosixPlatform::NarrowUnits(const char16_t* units, int32_t count, char* dest,
                                    int32_t capacity, TFailure& failure) {
  const int32_t made = NarrowTo1251(units, count, dest, capacity);
  if (made == 0) failure = Refusal(ecGenFailure);
  return made;
}

int32_t TPosixPlatform::WidenBytes(const char* bytes, int32_t count, char16_t* units,
                                   int32_t capacity, TFailure& failure) {
  const int32_t made = WidenFrom1251(bytes, count, units, capacity);
  if (made == 0) failure = Refusal(ecGenFailure);
  return made;
}

TPosixPlatform& Host() {
  static TPosixPlatform host;
  return host;
}

TPlatform& HostPlatform() {
  return Host();
}

void StartHost(int argc, char** argv) {
  Host().Start(argc, argv);
}

}  // namespace platform
