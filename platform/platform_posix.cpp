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

// The bytes a channel moves in one call here. A system call for every 128 bytes would cost
// more than the whole conversion; 128 KiB is where larger calls stop paying on Linux.
constexpr uint32_t BlockSize = 128 * 1024;

// open(2), retried when a signal interrupted it (a FIFO waits for its other end).
int OpenRetried(const char* path, int flags) {
  int fd;
  do fd = open(path, flags, 0666);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// The standard stream that path names, as a command's conventions have it: "-" alone is
// standard input to read and standard output to write; -1 for any other path (./- is a
// file named -).
int StandardStreamOf(const char* path, bool writing) {
  if (path[0] != '-' || path[1] != 0) return -1;
  return writing ? STDOUT_FILENO : STDIN_FILENO;
}

// A descriptor of the standard stream `standard`, sharing its position and append mode, as
// a command reads and writes its standard streams where they stand. -1 with errno set; EBADF
// for a stream that was closed at start (its stand-in is held as a path only) or is not
// open for the direction asked.
int DuplicateStandard(int standard, bool writing) {
  const int status = fcntl(standard, F_GETFL);
  if (status < 0) return -1;
  const int access = status & O_ACCMODE;
  bool usable = writing ? access != O_RDONLY : access != O_WRONLY;
#ifdef O_PATH
  usable = usable && (status & O_PATH) == 0;
#endif
  if (!usable) {
    errno = EBADF;
    return -1;
  }
  return fcntl(standard, F_DUPFD_CLOEXEC, 0);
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

  uint32_t GetModuleFileNameA(char* buffer, uint32_t capacity) override {
    // Linux names the program's own file here; elsewhere the call fails and argv[0] serves.
    ssize_t length = readlink("/proc/self/exe", buffer, capacity);
    if (length > 0) return static_cast<uint32_t>(length);
    if (argumentCount_ < 1) return 0;
    uint32_t n = 0;
    for (const char* p = arguments_[0]; *p != 0 && n < capacity; ++p) buffer[n++] = *p;
    return n;
  }

  void ShowMessageBox(const char* text, size_t /*wordStart*/, size_t /*wordLength*/,
                      const char* caption, uint32_t /*style*/) override {
    // One line on standard error, put together without allocating. Words and messages are
    // both UTF-8 here: the word needs nothing of its own.
    TReportLine line;
    line.Add(caption);
    line.Add(": ");
    line.AddEscaped(text);
    line.Finish();
  }

  void ExitProcess(uint32_t status) override { std::exit(static_cast<int>(status)); }

  THandle GetStdOutputHandle() override { return STDOUT_FILENO; }

  THandle GetStdErrorHandle() override { return STDERR_FILENO; }

  THandle FindFirstFileA(const char* path, TFindData& data) override {
    struct stat info;
    const int standard = StandardStreamOf(path, false);
    if (standard >= 0) {
      const int fd = DuplicateStandard(standard, false);
      if (fd < 0) return Fail(errno);
      const int got = fstat(fd, &info);
      const int error = errno;
      close(fd);
      if (got != 0) return Fail(error);
    } else if (stat(path, &info) != 0) {
      return Fail(errno);
    }
    data.attributes = S_ISDIR(info.st_mode) ? AttributeDirectory : AttributeNormal;
    return 1;  // A stat keeps nothing open: FindClose has nothing to release.
  }

  void FindClose(THandle /*search*/) override {}

  THandle CreateFileA(const char* path, TFileAccess access) override {
    const bool writing = access == acWriteAlways;
    // Never O_TRUNC here: an existing file is emptied only once it is locked and checked
    // below. A missing output is made by OpenMissingOutput, so that a file that was there
    // before is told from one made here.
    const int flags = (writing ? O_WRONLY : O_RDONLY) | O_CLOEXEC | O_NOCTTY;
    bool made = false;
    // A standard stream is used where it stands, never emptied: `>>` appends to the file.
    const int standard = StandardStreamOf(path, writing);
    int fd = standard >= 0 ? DuplicateStandard(standard, writing) : OpenRetried(path, flags);
    if (fd < 0 && standard >= 0) return Fail(errno);
    if (fd < 0 && writing && errno == ENOENT) {
      fd = OpenMissingOutput(path, flags, made);
      if (fd < 0) return InvalidHandle;
    }
    if (fd < 0) {
      if (errno != ENOENT) return Fail(errno);
      Failed(ENOENT);
      lastError_ = MissingEntryCode(path);
      return InvalidHandle;
    }

    struct stat info;
    if (!FreshStat(fd, info)) return FailClosingOn(fd, errno);
    // Windows refuses to open a directory as a file.
    if (S_ISDIR(info.st_mode)) return FailClosingOn(fd, EISDIR);
    // Windows refuses to write a read-only file to every user. With no write bit for
    // anyone a file is read-only here, also to root, whom the open above let through.
    if (writing && !made && standard < 0 && S_ISREG(info.st_mode) &&
        (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
      return FailClosing(fd, ecAccessDenied, rfReadOnly);
    TFileIdentity identity = IdentityOf(fd, info);
    identity.newlyMade = made;
    // The share mode among our own handles, which also knows a file by its other names:
    // a file that one of our handles holds may not be opened for writing, nor opened at
    // all while we write it.
    TOpenFile* freeSlot = nullptr;
    for (TOpenFile& held : openFiles_) {
      if (held.fd == InvalidHandle) {
        if (freeSlot == nullptr) freeSlot = &held;
      } else if ((writing || held.writing) && AliasOf(held.identity, identity) != alNone) {
        return FailClosing(fd, ecSharingViolation, rfHeldHere);
      }
    }
    if (freeSlot == nullptr) return FailClosing(fd, ecTooManyOpenFiles);
    // The share mode towards other processes: other readers, no other writer. Only files
    // and block devices: a lock on a terminal or /dev/null would keep out a second run
    // that writes there too. Our own handles' locks conflict too, so they are looked at
    // first: a conflict here is another process's.
    if (identity.kind != nkOther) {
      switch (LockForShareMode(fd, writing)) {
        case loConflict:
          return FailClosing(fd, ecSharingViolation, rfLockedElsewhere);
        case loFailed:
          return FailClosingOn(fd, errno);
        case loHeld:
        case loUnsupported:
          break;
      }
    }
    // Emptied under the lock whatever size it shows: another run may have written it
    // between the open and the lock, even one that this run made, and a FUSE mount may
    // show a size of 0 that it cached for a file written since.
    if (writing && standard < 0 && S_ISREG(info.st_mode) && ftruncate(fd, 0) != 0)
      return FailClosingOn(fd, errno);
    freeSlot->fd = fd;
    freeSlot->identity = identity;
    freeSlot->writing = writing;
    // Where its reading begins: not always 0, for a descriptor that /dev/stdin shares.
    freeSlot->start = writing ? -1 : lseek(fd, 0, SEEK_CUR);
    if (freeSlot >= openFiles_ + slotsInUse_)
      slotsInUse_ = static_cast<int>(freeSlot - openFiles_) + 1;
    return fd;
  }

  bool ReadFile(THandle file, void* buffer, uint32_t count, uint32_t& got) override {
    got = 0;
    const ssize_t n = ReadOnce(static_cast<int>(file), buffer, count);
    if (n < 0) return Failed(errno);
    const TOpenFile* held = Held(file);
    if (n == 0 && held != nullptr && !EndedUnchanged(*held)) return false;
    got = static_cast<uint32_t>(n);
    return true;
  }

  bool ReadFileAt(THandle file, uint64_t offset, void* buffer, uint32_t count,
                  uint32_t& got) override {
    got = 0;
    const TOpenFile* held = Held(file);
    if (held == nullptr || held->writing) return Failed(EBADF);
    if (held->start < 0 || offset > static_cast<uint64_t>(INT64_MAX - held->start))
      return Failed(ESPIPE);
    ssize_t n;
    do n = pread(static_cast<int>(file), buffer, count, held->start + static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    if (n < 0) return Failed(errno);
    // Bytes read a second time are the file's only while it has not changed.
    if (!EndedUnchanged(*held)) return false;
    got = static_cast<uint32_t>(n);
    return true;
  }

  // pread reads a regular file or a block device again; not a pipe, socket or terminal.
  bool CanReadFileAt(THandle file) override {
    const TOpenFile* held = Held(file);
    if (held == nullptr || held->writing || held->start < 0) return false;
    struct stat info;
    return fstat(static_cast<int>(file), &info) == 0 &&
           (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode));
  }

  bool ConfirmDataEnd(THandle file) override {
    TOpenFile* held = Held(file);
    return held == nullptr || held->writing || EndedUnchanged(*held);
  }

  bool WriteFile(THandle file, const void* data, uint32_t count) override {
    return WriteAll(static_cast<int>(file), static_cast<const char*>(data), count) || Failed(errno);
  }

  bool CloseHandle(THandle file) override {
    if (TOpenFile* held = Held(file)) *held = TOpenFile();
    // Linux releases the descriptor even when close reports EINTR: never retry.
    if (close(static_cast<int>(file)) != 0 && errno != EINTR) return Failed(errno);
    return true;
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

  uint32_t ChannelCapacity() override { return BlockSize; }

  int32_t GetLastError() override { return lastError_; }

  AnsiText DescribeError(int32_t code) override {
    // Only a failure that errno told: one this source made up has no words of the host's.
    if (lastErrno_ == 0 || code != lastError_) return {};
    return AnsiText(std::strerror(lastErrno_));
  }

  TRefusal RefusalOf(int32_t code) override { return code == lastError_ ? lastRefusal_ : rfNone; }

  int32_t WideCharToMultiByte(const char16_t* units, int32_t count, char* dest,
                              int32_t capacity) override {
    return NarrowTo1251(units, count, dest, capacity);
  }

  int32_t MultiByteToWideChar(const char* bytes, int32_t count, char16_t* units,
                              int32_t capacity) override {
    return WidenFrom1251(bytes, count, units, capacity);
  }

  // The narrowing is a lookup in one table: lines stream through the buffers.
  TLineWay LineWay() override { return lwStreamed; }
  const unsigned char* NarrowingTable() override { return NarrowingTable1251(); }

 private:
  // Makes the missing output `path`, returning its descriptor with made set, or -1 with
  // lastError_ set. It is made with O_EXCL in its folder held open, and only once that
  // folder's file system is known to lie on none of the files held: the folder judged is
  // the one written, even when a symlink replaced it meanwhile. A file that appears there
  // first is opened as an existing one, and its mode checked; a symlink to nothing is
  // followed by hand to the folder where its target is to be made.
  int OpenMissingOutput(const char* path, int flags, bool& made) {
    char name[PATH_MAX + 1];
    int folder = OpenFolderOf(path, AT_FDCWD, name);
    if (folder < 0) return FailedOpening(errno);
    // As many turns as the symlinks a path may pass (40 on Linux) and then some.
    for (int turn = 0; turn < 64; ++turn) {
      if (name[0] == 0) return FailedOpening(EISDIR, folder);  // the path ends in a slash
      if (!MayMakeFileIn(folder)) {
        close(folder);
        Refused(ecSharingViolation, rfHeldHere);
        return -1;
      }
      int fd;
      do fd = openat(folder, name, flags | O_CREAT | O_EXCL, 0666);
      while (fd < 0 && errno == EINTR);
      if (fd >= 0) {
        made = true;
        close(folder);
        return fd;
      }
      if (errno != EEXIST) return FailedOpening(errno, folder);
      do fd = openat(folder, name, flags);
      while (fd < 0 && errno == EINTR);
      if (fd >= 0) {
        close(folder);
        return fd;
      }
      if (errno != ENOENT) return FailedOpening(errno, folder);
      char target[PATH_MAX + 1];
      const ssize_t length = readlinkat(folder, name, target, PATH_MAX);
      if (length < 0) {
        if (errno == ENOENT || errno == EINVAL) continue;  // the name came and went
        return FailedOpening(errno, folder);
      }
      target[length] = 0;
      const int next = OpenFolderOf(target, folder, name);
      close(folder);
      if (next < 0) return FailedOpening(errno);
      folder = next;
    }
    return FailedOpening(ELOOP, folder);
  }

  // Opens the folder part of path, relative to the folder `at`, for use as a folder only;
  // its last part goes into name (PATH_MAX + 1 bytes). -1 with errno set on failure.
  static int OpenFolderOf(const char* path, int at, char* name) {
    const size_t length = std::strlen(path);
    if (length > PATH_MAX) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const char* slash = std::strrchr(path, '/');
    std::strcpy(name, slash != nullptr ? slash + 1 : path);
    char folder[PATH_MAX + 1];
    if (slash == nullptr) {
      std::strcpy(folder, ".");
    } else {
      const size_t end = slash == path ? 1 : static_cast<size_t>(slash - path);  // "/x": "/"
      std::memcpy(folder, path, end);
      folder[end] = 0;
    }
#if defined(O_PATH)
    constexpr int FolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
    constexpr int FolderFlags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
    constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    int fd;
    do fd = openat(at, folder, FolderFlags);
    while (fd < 0 && errno == EINTR);
    return fd;
  }

  // False when making a file in the folder open at `folder` would write a file that one of
  // our handles holds: the image or block device under the folder's file system.
  bool MayMakeFileIn(int folder) {
    struct stat info;
    if (fstat(folder, &info) != 0) return false;  // what cannot be judged is not written
    const TFileIdentity identity = IdentityOf(folder, info);
    for (int i = 0; i < slotsInUse_; ++i)
      if (openFiles_[i].fd != InvalidHandle &&
          AliasOfNewFile(openFiles_[i].identity, identity) != alNone)
        return false;
    return true;
  }

  // A failed open of a missing output: closes the folder held, if any, and gives -1.
  int FailedOpening(int error, int folder = -1) {
    if (folder >= 0) close(folder);
    // A folder on the way is missing: Windows says path not found.
    if (error == ENOENT) {
      Failed(error);
      lastError_ = ecPathNotFound;
    } else {
      Failed(error);
    }
    return -1;
  }

  // A file that one of our handles holds, for the sharing check; fd is InvalidHandle in a
  // free slot. A fixed table, so that opening a file never allocates.
  struct TOpenFile {
    THandle fd = InvalidHandle;
    TFileIdentity identity;  // as it was when opened
    bool writing = false;
    off_t start = -1;  // reading: the file offset of the first byte ReadFile gave; -1 for none
  };

  // The table entry of an open handle of ours; null for any other handle, which is then
  // read and written directly.
  TOpenFile* Held(THandle file) {
    for (int i = 0; i < slotsInUse_; ++i)
      if (openFiles_[i].fd == file) return &openFiles_[i];
    return nullptr;
  }

  // The data of an input have ended: they are one whole document only when the file is
  // still as it was at its opening. One written, appended to or cut short meanwhile fails
  // the read, as Windows refuses to open a file for reading while another party writes it.
  bool EndedUnchanged(const TOpenFile& held) {
    if (held.identity.kind != nkRegular || StillAsNoted(static_cast<int>(held.fd), held.identity))
      return true;
    Refused(ecSharingViolation, rfChanged);
    return false;
  }

  THandle Fail(int error) {
    Failed(error);
    return InvalidHandle;
  }

  // A failure that errno told.
  bool Failed(int error) {
    lastError_ = WindowsCodeOf(error);
    lastErrno_ = error;
    lastRefusal_ = rfNone;
    return false;
  }

  // A failure of this source's own making: no errno, perhaps a rule of its own.
  void Refused(int32_t code, TRefusal refusal) {
    lastError_ = code;
    lastErrno_ = 0;
    lastRefusal_ = refusal;
  }

  THandle FailClosing(int fd, int32_t code, TRefusal refusal = rfNone) {
    close(fd);
    Refused(code, refusal);
    return InvalidHandle;
  }

  THandle FailClosingOn(int fd, int error) {
    close(fd);  // may change errno: error was taken before
    return Fail(error);
  }

  int slotsInUse_ = 0;  // no slot at or past this index has ever been used
  int argumentCount_ = 0;
  char** arguments_ = nullptr;
  int32_t lastError_ = 0;
  int lastErrno_ = 0;              // the errno that lastError_ was mapped from; 0 when none
  TRefusal lastRefusal_ = rfNone;  // the rule that gave lastError_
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
