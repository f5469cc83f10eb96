// vandrel: the POSIX host's files: opening them under the share mode, reading, writing, and
// what a failure's code is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "platform/posix_host.h"
#include "platform/posix_identity.h"

namespace platform {

namespace {

// The one place where errno becomes the Windows code that the channel reports:
//   ENOENT                                         2  file not found; 3 from OpenInput and
//   CreateOutput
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
// or an input that changed while it was read (see Open, Read and ConfirmDataEnd).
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

// Opens the folder part of path, relative to the folder `at`, for use as a folder only;
// its last part goes into name (PATH_MAX + 1 bytes). -1 with errno set on failure.
int OpenFolderOf(const char* path, int at, char* name) {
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
  return Retried([&] { return openat(at, folder, FolderFlags); });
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

// A failed open of a missing output: a folder on the way is missing, which Windows calls
// path not found.
TFailure OpeningFailure(int error) {
  TFailure failure = FailureOf(error);
  if (error == ENOENT) failure.code = ecPathNotFound;
  return failure;
}

// Closes fd, which a failed open leaves behind, and gives the failure.
TFailure Closing(int fd, const TFailure& failure) {
  close(fd);
  return failure;
}

}  // namespace

TFailure FailureOf(int error) {
  return {WindowsCodeOf(error), rfNone, error};
}

bool TPosixPlatform::LookUp(const char* path, TEntry& entry, TFailure& failure) {
  struct stat info;
  const int standard = StandardStreamOf(path, false);
  if (standard >= 0) {
    const int fd = DuplicateStandard(standard, false);
    if (fd < 0) return Report(failure, FailureOf(errno));
    const int got = fstat(fd, &info);
    const int error = errno;
    close(fd);
    if (got != 0) return Report(failure, FailureOf(error));
  } else if (stat(path, &info) != 0) {
    return Report(failure, FailureOf(errno));
  }
  entry.folder = S_ISDIR(info.st_mode);
  return true;
}

THandle TPosixPlatform::Open(const char* path, bool writing, TFailure& failure) {
  // Never O_TRUNC here: an existing file is emptied only once it is locked and checked
  // below. A missing output is made by OpenMissingOutput, so that a file that was there
  // before is told from one made here.
  const int flags = (writing ? O_WRONLY : O_RDONLY) | O_CLOEXEC | O_NOCTTY;
  bool made = false;
  // A standard stream is used where it stands, never emptied: `>>` appends to the file.
  const int standard = StandardStreamOf(path, writing);
  int fd = standard >= 0 ? DuplicateStandard(standard, writing)
                         : Retried([&] { return open(path, flags, 0666); });
  if (fd < 0 && standard >= 0) return ReportOpen(failure, FailureOf(errno));
  if (fd < 0 && writing && errno == ENOENT) {
    fd = OpenMissingOutput(path, flags, made, failure);
    if (fd < 0) return InvalidHandle;
  }
  if (fd < 0) {
    if (errno != ENOENT) return ReportOpen(failure, FailureOf(errno));
    TFailure missing = FailureOf(ENOENT);
    missing.code = MissingEntryCode(path);
    return ReportOpen(failure, missing);
  }

  struct stat info;
  if (!FreshStat(fd, info)) return ReportOpen(failure, Closing(fd, FailureOf(errno)));
  // Windows refuses to open a directory as a file.
  if (S_ISDIR(info.st_mode)) return ReportOpen(failure, Closing(fd, FailureOf(EISDIR)));
  // Windows refuses to write a read-only file to every user. With no write bit for
  // anyone a file is read-only here, also to root, whom the open above let through.
  if (writing && !made && standard < 0 && S_ISREG(info.st_mode) &&
      (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    return ReportOpen(failure, Closing(fd, Refusal(ecAccessDenied, rfReadOnly)));
  TFileIdentity identity = IdentityOf(fd, info);
  identity.newlyMade = made;
  // The share mode among our own handles, which also knows a file by its other names:
  // a file that one of our handles holds may not be opened for writing, nor opened at
  // all while we write it.
  switch (shared_.Admit(identity, writing)) {
    case adHeldHere:
      return ReportOpen(failure, Closing(fd, Refusal(ecSharingViolation, rfHeldHere)));
    case adTableFull:
      return ReportOpen(failure, Closing(fd, Refusal(ecTooManyOpenFiles)));
    case adAdmitted:
      break;
  }
  // The share mode towards other processes: other readers, no other writer. Only files
  // and block devices: a lock on a terminal or /dev/null would keep out a second run
  // that writes there too. Our own handles' locks conflict too, so they are looked at
  // first: a conflict here is another process's.
  bool locked = false;
  if (identity.kind != nkOther) {
    switch (LockForShareMode(fd, writing)) {
      case loConflict:
        return ReportOpen(failure, Closing(fd, Refusal(ecSharingViolation, rfLockedElsewhere)));
      case loFailed:
        return ReportOpen(failure, Closing(fd, FailureOf(errno)));
      case loHeld:
        locked = true;
        break;
      case loUnsupported:
        break;
    }
  }
  // Emptied under the lock whatever size it shows: another run may have written it
  // between the open and the lock, even one that this run made, and a FUSE mount may
  // show a size of 0 that it cached for a file written since. The size is read back: a
  // file system may say yes and keep the bytes.
  const bool emptied = writing && standard < 0 && S_ISREG(info.st_mode);
  if (emptied) {
    if (Retried([&] { return ftruncate(fd, 0); }) != 0)
      return ReportOpen(failure, Closing(fd, FailureOf(errno)));
    struct stat after;
    if (!FreshStat(fd, after)) return ReportOpen(failure, Closing(fd, FailureOf(errno)));
    if (identity.sizeKept && after.st_size != 0)
      return ReportOpen(failure, Closing(fd, Refusal(ecSharingViolation, rfNotEmptied)));
  }
  // Where its reading begins: not always 0, for a descriptor that /dev/stdin shares.
  shared_.Add(fd, identity, writing, writing ? -1 : lseek(fd, 0, SEEK_CUR));
  // Only a file that this run emptied by its name, and that no other writer that heeds
  // locks can reach, holds no byte but the run's own.
  if (TOpenFile* added = shared_.Find(fd)) added->ownBytes = emptied && locked;
  return fd;
}

bool TPosixPlatform::Read(THandle file, void* buffer, uint32_t count, uint32_t& got,
                          TFailure& failure) {
  got = 0;
  const int fd = static_cast<int>(file);
  const ssize_t n = Retried([&] { return read(fd, buffer, count); });
  if (n < 0) return Report(failure, FailureOf(errno));
  if (TOpenFile* held = shared_.Find(file)) {
    held->bytesRead += static_cast<uint64_t>(n);
    if (n == 0) {
      const off_t at = lseek(fd, 0, SEEK_CUR);  // fails only where no size is kept
      TFailure found = ReadsCheck(*held, at);
      if (found.code == 0) found = EndCheck(*held, at < 0 ? 0 : at);
      if (found.code != 0) return Report(failure, found);
    }
  }
  got = static_cast<uint32_t>(n);
  return true;
}

bool TPosixPlatform::ReadAt(THandle file, uint64_t offset, void* buffer, uint32_t count,
                            uint32_t& got, TFailure& failure) {
  got = 0;
  const TOpenFile* held = shared_.Find(file);
  if (held == nullptr || held->writing) return Report(failure, FailureOf(EBADF));
  if (held->start < 0 || offset > static_cast<uint64_t>(INT64_MAX - held->start))
    return Report(failure, FailureOf(ESPIPE));
  const off_t at = static_cast<off_t>(held->start + static_cast<int64_t>(offset));
  const ssize_t n = Retried([&] { return pread(static_cast<int>(file), buffer, count, at); });
  if (n < 0) return Report(failure, FailureOf(errno));
  // Bytes read a second time are the file's only while it has not changed.
  const TFailure found = EndCheck(*held, n == 0 ? at : NoEnd);
  if (found.code != 0) return Report(failure, found);
  got = static_cast<uint32_t>(n);
  return true;
}

// pread reads a regular file or a block device again; not a pipe, socket or terminal.
bool TPosixPlatform::CanReadAt(THandle file) {
  const TOpenFile* held = shared_.Find(file);
  if (held == nullptr || held->writing || held->start < 0) return false;
  struct stat info;
  return fstat(static_cast<int>(file), &info) == 0 &&
         (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode));
}

// ftruncate leaves the offset where it was: the next write would leave a gap of zeros.
bool TPosixPlatform::CutBackTo(THandle file, uint64_t size, TFailure& failure) {
  const int fd = static_cast<int>(file);
  if (size > static_cast<uint64_t>(INT64_MAX)) return Report(failure, FailureOf(EINVAL));
  const off_t at = static_cast<off_t>(size);
  if (Retried([&] { return ftruncate(fd, at); }) != 0) return Report(failure, FailureOf(errno));
  if (lseek(fd, at, SEEK_SET) < 0) return Report(failure, FailureOf(errno));
  return true;
}

bool TPosixPlatform::SizeOf(THandle file, uint64_t& size, TFailure& failure) {
  struct stat info;
  if (!FreshStat(static_cast<int>(file), info)) return Report(failure, FailureOf(errno));
  size = static_cast<uint64_t>(info.st_size);
  return true;
}

bool TPosixPlatform::CanCutBack(THandle file) {
  const TOpenFile* held = shared_.Find(file);
  return held != nullptr && held->writing && held->ownBytes;
}

bool TPosixPlatform::ConfirmDataEnd(THandle file, TFailure& failure) {
  const TOpenFile* held = shared_.Find(file);
  if (held == nullptr || held->writing) return true;
  TFailure found = ReadsCheck(*held, lseek(static_cast<int>(file), 0, SEEK_CUR));
  if (found.code == 0) found = EndCheck(*held, NoEnd);
  return found.code == 0 || Report(failure, found);
}

bool TPosixPlatform::Write(THandle file, const void* data, uint32_t count, TFailure& failure) {
  return WriteAll(static_cast<int>(file), static_cast<const char*>(data), count) ||
         Report(failure, FailureOf(errno));
}

bool TPosixPlatform::Close(THandle file, TFailure& failure) {
  shared_.Remove(file);
  // Linux releases the descriptor even when close reports EINTR: never retry.
  if (close(static_cast<int>(file)) != 0 && errno != EINTR)
    return Report(failure, FailureOf(errno));
  return true;
}

TFileType TPosixPlatform::KindOf(THandle file) {
  struct stat info;
  if (fstat(static_cast<int>(file), &info) != 0) return ftUnknown;
  if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) return ftDisk;
  if (S_ISCHR(info.st_mode)) return ftChar;
  if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) return ftPipe;
  return ftUnknown;
}

uint32_t TPosixPlatform::ChannelCapacity() {
  return BlockSize;
}

AnsiText TPosixPlatform::DescribeError(const TFailure& failure) {
  // Only a failure that errno told: one this source made up has no words of the host's.
  if (failure.hostError == 0) return {};
  UseUsersLocale();
  return AnsiText(std::strerror(failure.hostError));
}

// The data of an input have ended, at the offset end (a read gave 0 there), or, with end
// NoEnd, where the reader took them as ended or read some again. They are one whole document
// only when the file is still as it was at its opening, and did not end below the size it
// had then. One written, appended to or cut short meanwhile fails, as Windows refuses to
// open a file for reading while another party writes it.
TFailure TPosixPlatform::EndCheck(const TOpenFile& held, off_t end) const {
  if (held.identity.kind != nkRegular) return {};
  if (end != NoEnd && EndedEarly(held.identity, end)) return Refusal(ecSharingViolation, rfChanged);
  if (!StillAsNoted(static_cast<int>(held.handle), held.identity))
    return Refusal(ecSharingViolation, rfChanged);
  return {};
}

// An input whose open another reader shares (a standard input that a second command reads
// too) loses the bytes that the other takes: from where the handle's reads began to where
// the open now stands (at, -1 where it is not known), every byte must be one that they
// gave. Only files and block devices keep such a place.
TFailure TPosixPlatform::ReadsCheck(const TOpenFile& held, off_t at) const {
  if (held.identity.kind == nkOther || held.start < 0 || at < 0) return {};
  if (static_cast<uint64_t>(at - held.start) != held.bytesRead)
    return Refusal(ecSharingViolation, rfReadElsewhere);
  return {};
}

// Makes the missing output `path`, returning its descriptor with made set, or -1 with the
// failure. It is made with O_EXCL in its folder held open, and only once that folder's file
// system is known to lie on none of the files held: the folder judged is the one written,
// even when a symlink replaced it meanwhile. A file that appears there first is opened as
// an existing one, and its mode checked; a symlink to nothing is followed by hand to the
// folder where its target is to be made.
int TPosixPlatform::OpenMissingOutput(const char* path, int flags, bool& made, TFailure& failure) {
  char name[PATH_MAX + 1];
  int folder = OpenFolderOf(path, AT_FDCWD, name);
  if (folder < 0) {
    failure = OpeningFailure(errno);
    return -1;
  }
  auto fail = [&](const TFailure& why) {
    close(folder);
    failure = why;
    return -1;
  };
  // As many turns as the symlinks a path may pass (40 on Linux) and then some.
  for (int turn = 0; turn < 64; ++turn) {
    if (name[0] == 0) return fail(OpeningFailure(EISDIR));  // the path ends in a slash
    // What cannot be judged is not written.
    struct stat info;
    if (fstat(folder, &info) != 0 || !shared_.MayMakeFileIn(IdentityOf(folder, info)))
      return fail(Refusal(ecSharingViolation, rfHeldHere));
    int fd = Retried([&] { return openat(folder, name, flags | O_CREAT | O_EXCL, 0666); });
    if (fd >= 0) {
      made = true;
      close(folder);
      return fd;
    }
    if (errno != EEXIST) return fail(OpeningFailure(errno));
    fd = Retried([&] { return openat(folder, name, flags); });
    if (fd >= 0) {
      close(folder);
      return fd;
    }
    if (errno != ENOENT) return fail(OpeningFailure(errno));
    char target[PATH_MAX + 1];
    const ssize_t length = readlinkat(folder, name, target, PATH_MAX);
    if (length < 0) {
      if (errno == ENOENT || errno == EINVAL) continue;  // the name came and went
      return fail(OpeningFailure(errno));
    }
    target[length] = 0;
    const int next = OpenFolderOf(target, folder, name);
    close(folder);
    if (next < 0) {
      failure = OpeningFailure(errno);
      return -1;
    }
    folder = next;
  }
  return fail(OpeningFailure(ELOOP));
}

}  // namespace platform
