// vandrel: the platform services on Linux and other POSIX hosts.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "platform/codepage_1251.h"
#include "platform/platform.h"
#include "platform/posix_identity.h"

namespace platform {

namespace {

// The one place where errno becomes the Windows code that the channel reports:
//   ENOENT                                         2  file not found; 3 from CreateFileA
//                                                     when a folder on the path is missing
//   ENOTDIR ENAMETOOLONG ELOOP                     3  path not found / invalid name
//   EMFILE ENFILE                                  4  too many open files
//   EACCES EPERM EISDIR EROFS ENXIO ETXTBSY        5  access denied
//   EBADF                                          6  invalid handle
//   ENOMEM                                         8  not enough memory
//   EEXIST                                        80  file exists
//   EINVAL                                        87  invalid parameter
//   ENOSPC EDQUOT                                112  disk full
//   EBUSY                                        170  busy
//   EFBIG                                        223  file too large
//   EPIPE                                        232  the pipe is being closed
//   EIO                                         1117  I/O device error
//   anything else                                 31  general failure
// A sharing conflict is 32: with this process's own handles, with another process's lock,
// or an input that changed while it was read (see CreateFileA, ReadFile and ConfirmDataEnd).
int32_t WindowsCodeOf(int error) {
  switch (error) {
    case ENOENT:
      return ecFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return ecPathNotFound;
    case EMFILE:
    case ENFILE:
      return ecTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ENXIO:
    case ETXTBSY:
      return ecAccessDenied;
    case EBADF:
      return 6;
    case ENOMEM:
      return 8;
    case EEXIST:
      return 80;
    case EINVAL:
      return 87;
    case ENOSPC:
    case EDQUOT:
      return ecDiskFull;
    case EBUSY:
      return 170;
    case EFBIG:
      return 223;
    case EPIPE:
      return 232;
    case EIO:
      return 1117;
    default:
      return ecGenFailure;
  }
}

constexpr TFileTime TicksPerSecond = 10'000'000;
constexpr int64_t SecondsFrom1601To1970 = 11'644'473'600;

// Days since 1970-01-01 to a civil year (proleptic Gregorian), for any range of days.
int64_t YearOfDays(int64_t days) {
  days += 719'468;
  const int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const int64_t dayOfEra = days - era * 146'097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;  // March = 0
  return yearOfEra + era * 400 + (monthIndex >= 10 ? 1 : 0);
}

// Windows tells a missing file (2) from a missing folder on its way (3); POSIX gives ENOENT
// for both, so a failed open looks at the folder part of the path.
int32_t MissingEntryCode(const char* path) {
  char folder[PATH_MAX];
  size_t end = 0;
  for (size_t i = 0; path[i] != 0; ++i) {
    if (i == sizeof folder) return ecFileNotFound;  // too long to look at
    folder[i] = path[i];
    if (path[i] == '/') end = i;
  }
  if (end == 0) return ecFileNotFound;  // no folder part, or only the root
  folder[end] = 0;
  struct stat info;
  return stat(folder, &info) == 0 ? ecFileNotFound : ecPathNotFound;
}

int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The size of the block in which this host gathers a file's small reads and writes. The
// channel above moves 128 bytes a call; a system call for each would cost more than the
// whole conversion.
constexpr uint32_t BlockSize = 128 * 1024;

// open(2), retried when a signal interrupted it (a FIFO waits for its other end).
int OpenRetried(const char* path, int flags) {
  int fd;
  do fd = open(path, flags, 0666);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// One read(2), retried only when a signal interrupted it: never waits for more than the
// host has ready.
ssize_t ReadOnce(int fd, void* buffer, size_t count) {
  ssize_t n;
  do n = read(fd, buffer, count);
  while (n < 0 && errno == EINTR);
  return n;
}

// Writes all count bytes; false with errno set on failure.
bool WriteAll(int fd, const char* data, size_t count) {
  while (count > 0) {
    const ssize_t n = write(fd, data, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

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

class TPosixPlatform final : public TPlatform {
 public:
  ~TPosixPlatform() override {
    // A file left open at exit still gets the bytes it was sent; no one is left to tell
    // of a failure. The driver closes every file it opens, so this is a last resort.
    for (int i = 0; i < slotsInUse_; ++i) {
      if (openFiles_[i].fd != InvalidHandle && openFiles_[i].writing) WriteBlock(openFiles_[i]);
      delete[] openFiles_[i].block;
    }
  }

  void Start(int argc, char** argv) {
    HoldClosedStandardDescriptors();
    argumentCount_ = argc;
    arguments_ = argv;
    // A write to a pipe whose reader has gone must fail with EPIPE, and a write beyond the
    // file size limit with EFBIG, not kill the process before the failure is reported.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    // The host's words for a failure come in the user's language and character set. Only
    // these two categories: numbers and everything else keep the C locale's forms.
    setlocale(LC_CTYPE, "");
    setlocale(LC_MESSAGES, "");
  }

  const char* GetCommandLineA() override { return nullptr; }

  std::vector<AnsiText> GetArgumentWords() override {
    std::vector<AnsiText> words;
    for (int i = 1; i < argumentCount_; ++i) words.emplace_back(arguments_[i]);
    return words;
  }

  const char* CharNextA(const char* p) override { return *p != 0 ? p + 1 : p; }

  uint32_t GetModuleFileNameA(char* buffer, uint32_t capacity) override {
    ssize_t length = readlink("/proc/self/exe", buffer, capacity);
    if (length > 0) return static_cast<uint32_t>(length);
    if (argumentCount_ < 1) return 0;
    uint32_t n = 0;
    for (const char* p = arguments_[0]; *p != 0 && n < capacity; ++p) buffer[n++] = *p;
    return n;
  }

  void MessageBoxA(const char* text, const char* caption, uint32_t /*style*/) override {
    // One line on standard error, put together without allocating: reporting a lack of
    // storage goes through here too.
    TReportLine line;
    line.Add(caption);
    line.Add(": ");
    line.AddEscaped(text);
    line.Finish();
  }

  void ExitProcess(uint32_t status) override { std::exit(static_cast<int>(status)); }

  THandle GetStdOutputHandle() override { return STDOUT_FILENO; }

  THandle FindFirstFileA(const char* path, TFindData& data) override {
    struct stat info;
    if (stat(path, &info) != 0) return Fail(errno);
    data.attributes = S_ISDIR(info.st_mode) ? AttributeDirectory : AttributeNormal;
    data.lastWriteTime =
        (static_cast<TFileTime>(info.st_mtim.tv_sec) + SecondsFrom1601To1970) * TicksPerSecond +
        info.st_mtim.tv_nsec / 100;
    return 1;  // A stat keeps nothing open: FindClose has nothing to release.
  }

  void FindClose(THandle /*search*/) override {}

  bool FileTimeToLocalFileTime(TFileTime utc, TFileTime& local) override {
    const time_t seconds =
        static_cast<time_t>(FloorDiv(utc, TicksPerSecond) - SecondsFrom1601To1970);
    struct tm parts;
    if (localtime_r(&seconds, &parts) == nullptr) return false;
    local = utc + static_cast<TFileTime>(parts.tm_gmtoff) * TicksPerSecond;
    return true;
  }

  bool FileTimeToDosDateTime(TFileTime time) override {
    const int64_t days = FloorDiv(FloorDiv(time, TicksPerSecond) - SecondsFrom1601To1970, 86'400);
    const int64_t year = YearOfDays(days);
    return year >= 1980 && year <= 2107;
  }

  THandle CreateFileA(const char* path, TFileAccess access) override {
    const bool writing = access == acWriteAlways;
    // Never O_TRUNC here: an existing file is emptied only once it is locked and checked
    // below. A missing output is made by a second open, so that a file that was there
    // before is told from one made here.
    const int flags = (writing ? O_WRONLY : O_RDONLY) | O_CLOEXEC | O_NOCTTY;
    bool made = false;
    int fd = OpenRetried(path, flags);
    if (fd < 0 && writing && errno == ENOENT) {
      fd = OpenRetried(path, flags | O_CREAT);
      made = fd >= 0;
    }
    if (fd < 0) {
      if (errno != ENOENT) return Fail(errno);
      lastError_ = MissingEntryCode(path);
      return InvalidHandle;
    }

    struct stat info;
    if (fstat(fd, &info) != 0) return FailClosing(fd, WindowsCodeOf(errno));
    // Windows refuses to open a directory as a file.
    if (S_ISDIR(info.st_mode)) return FailClosing(fd, ecAccessDenied);
    // Windows refuses to write a read-only file to every user. With no write bit for
    // anyone a file is read-only here, also to root, whom the open above let through.
    if (writing && !made && S_ISREG(info.st_mode) &&
        (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
      return FailClosing(fd, ecAccessDenied);
    const TFileIdentity identity = IdentityOf(fd, info);
    // The share mode towards other processes: other readers, no other writer. Only files
    // and block devices: a lock on a terminal or /dev/null would keep out a second run
    // that writes there too.
    if (identity.kind != nkOther) {
      switch (LockForShareMode(fd, writing)) {
        case loConflict:
          return FailClosing(fd, ecSharingViolation);
        case loFailed:
          return FailClosing(fd, WindowsCodeOf(errno));
        case loHeld:
        case loUnsupported:
          break;
      }
    }
    // The share mode among our own handles, which also knows a file by its other names:
    // a file that one of our handles holds may not be opened for writing, nor opened at
    // all while we write it.
    TOpenFile* freeSlot = nullptr;
    for (TOpenFile& held : openFiles_) {
      if (held.fd == InvalidHandle) {
        if (freeSlot == nullptr) freeSlot = &held;
      } else if ((writing || held.writing) && AliasOf(held.identity, identity) != alNone) {
        return FailClosing(fd, ecSharingViolation);
      }
    }
    if (freeSlot == nullptr) return FailClosing(fd, ecTooManyOpenFiles);
    // The size under the lock decides: another run may have made the file grow between
    // the look above and the lock, even one that this run made empty.
    if (writing && S_ISREG(info.st_mode)) {
      struct stat locked;
      if (fstat(fd, &locked) != 0 || (locked.st_size != 0 && ftruncate(fd, 0) != 0))
        return FailClosing(fd, WindowsCodeOf(errno));
    }
    freeSlot->fd = fd;
    freeSlot->identity = identity;
    freeSlot->writing = writing;
    // A terminal or other device sees each write at once: the channel writes a device out
    // at every line end, and a block here would hold the line back.
    freeSlot->writeThrough = S_ISCHR(info.st_mode);
    if (freeSlot >= openFiles_ + slotsInUse_)
      slotsInUse_ = static_cast<int>(freeSlot - openFiles_) + 1;
    return fd;
  }

  bool ReadFile(THandle file, void* buffer, uint32_t count, uint32_t& got) override {
    got = 0;
    TOpenFile* held = Held(file);
    if (held != nullptr && held->writing) held = nullptr;  // its block holds bytes to write
    if (held == nullptr || held->blockStart == held->blockEnd) {
      if (held == nullptr || count >= BlockSize || !HasBlock(*held)) {
        const ssize_t n = ReadOnce(static_cast<int>(file), buffer, count);
        if (n < 0) return Failed(errno);
        if (n == 0 && held != nullptr && !EndedUnchanged(*held)) return false;
        got = static_cast<uint32_t>(n);
        return true;
      }
      // One read(2) into the block: a pipe gives what it holds, not a full block.
      held->blockStart = held->blockEnd = 0;
      const ssize_t n = ReadOnce(static_cast<int>(file), held->block, BlockSize);
      if (n < 0) return Failed(errno);
      if (n == 0 && !EndedUnchanged(*held)) return false;
      held->blockEnd = static_cast<uint32_t>(n);
    }
    const uint32_t ready = held->blockEnd - held->blockStart;
    got = count < ready ? count : ready;
    std::memcpy(buffer, held->block + held->blockStart, got);
    held->blockStart += got;
    return true;
  }

  bool ConfirmDataEnd(THandle file) override {
    TOpenFile* held = Held(file);
    return held == nullptr || held->writing || EndedUnchanged(*held);
  }

  bool WriteFile(THandle file, const void* data, uint32_t count) override {
    const char* bytes = static_cast<const char*>(data);
    TOpenFile* held = Held(file);
    if (held == nullptr || !held->writing || held->writeThrough || !HasBlock(*held)) {
      return WriteAll(static_cast<int>(file), bytes, count) || Failed(errno);
    }
    if (count <= BlockSize - held->blockEnd) {
      std::memcpy(held->block + held->blockEnd, bytes, count);
      held->blockEnd += count;
      return true;
    }
    // The block is full: a failure to write it out is reported here, by the call that
    // found it, and the bytes of this call are dropped with it.
    if (!WriteBlock(*held)) return false;
    if (count >= BlockSize) return WriteAll(static_cast<int>(file), bytes, count) || Failed(errno);
    std::memcpy(held->block, bytes, count);
    held->blockEnd = count;
    return true;
  }

  bool CloseHandle(THandle file) override {
    // Bytes that were accepted but are still in the block go out first; a failure to
    // write them is this close's failure, so that no accepted byte is lost unreported.
    bool written = true;
    int32_t writeError = 0;
    for (int i = 0; i < slotsInUse_; ++i) {
      TOpenFile& held = openFiles_[i];
      if (held.fd != file) continue;
      if (held.writing && !WriteBlock(held)) {
        written = false;
        writeError = lastError_;
      }
      ReleaseSlot(held);
    }
    // Linux releases the descriptor even when close reports EINTR: never retry.
    if (close(static_cast<int>(file)) != 0 && errno != EINTR && written) return Failed(errno);
    if (!written) lastError_ = writeError;
    return written;
  }

  TFileType GetFileType(THandle file) override {
    struct stat info;
    if (fstat(static_cast<int>(file), &info) != 0) {
      Failed(errno);
      return ftUnknown;
    }
    if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) return ftDisk;
    if (S_ISCHR(info.st_mode)) return ftChar;
    if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) return ftPipe;
    return ftUnknown;
  }

  int32_t GetLastError() override { return lastError_; }

  AnsiText DescribeError(int32_t code) override {
    // Only a code that errno gave: one this source made up has no words of the host's.
    if (lastErrno_ == 0 || code != lastError_ || code != WindowsCodeOf(lastErrno_)) return {};
    return AnsiText(std::strerror(lastErrno_));
  }

  int32_t WideCharToMultiByte(const char16_t* units, int32_t count, char* dest,
                              int32_t capacity) override {
    return NarrowTo1251(units, count, dest, capacity);
  }

 private:
  // A file that one of our handles holds, for the sharing check; fd is InvalidHandle in a
  // free slot. A fixed table, so that opening a file never allocates.
  struct TOpenFile {
    THandle fd = InvalidHandle;
    TFileIdentity identity;  // as it was when opened
    bool writing = false;
    bool writeThrough = false;  // a device: every write goes straight out
    // Reading: the bytes from blockStart to blockEnd are read and not yet delivered.
    // Writing: the first blockEnd bytes are accepted and not yet written.
    char* block = nullptr;
    uint32_t blockStart = 0;
    uint32_t blockEnd = 0;
  };

  // The table entry of an open handle of ours; null for any other handle, which is then
  // read and written directly.
  TOpenFile* Held(THandle file) {
    for (int i = 0; i < slotsInUse_; ++i)
      if (openFiles_[i].fd == file) return &openFiles_[i];
    return nullptr;
  }

  // Gets the block at first use. Without storage for one, the file is read and written
  // directly, which is slower and otherwise the same.
  static bool HasBlock(TOpenFile& held) {
    if (held.block == nullptr) held.block = new (std::nothrow) char[BlockSize];
    return held.block != nullptr;
  }

  // Writes out what the block holds and empties it, whatever the outcome: as with the
  // channel's own buffer, bytes whose write failed are gone.
  bool WriteBlock(TOpenFile& held) {
    const uint32_t waiting = held.blockEnd;
    held.blockEnd = 0;
    if (waiting == 0 || held.block == nullptr) return true;
    return WriteAll(static_cast<int>(held.fd), held.block, waiting) || Failed(errno);
  }

  // The data of an input have ended: they are one whole document only when the file is
  // still as it was at its opening. One written, appended to or cut short meanwhile fails
  // the read, as Windows refuses to open a file for reading while another party writes it.
  bool EndedUnchanged(const TOpenFile& held) {
    if (held.identity.kind != nkRegular || StillAsNoted(static_cast<int>(held.fd), held.identity))
      return true;
    lastError_ = ecSharingViolation;
    return false;
  }

  void ReleaseSlot(TOpenFile& held) {
    delete[] held.block;
    held = TOpenFile();
  }

  THandle Fail(int error) {
    Failed(error);
    return InvalidHandle;
  }

  bool Failed(int error) {
    lastError_ = WindowsCodeOf(error);
    lastErrno_ = error;
    return false;
  }

  THandle FailClosing(int fd, int32_t code) {
    close(fd);
    lastError_ = code;
    return InvalidHandle;
  }

  int slotsInUse_ = 0;  // no slot at or past this index has ever been used
  int argumentCount_ = 0;
  char** arguments_ = nullptr;
  int32_t lastError_ = 0;
  int lastErrno_ = 0;  // the errno that lastError_ was last mapped from
  TOpenFile openFiles_[64];
};

TPosixPlatform& Host() {
  static TPosixPlatform host;
  return host;
}

}  // namespace

TPlatform& HostPlatform() {
  return Host();
}

void StartHost(int argc, char** argv) {
  Host().Start(argc, argv);
}

}  // namespace platform
