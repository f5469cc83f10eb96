// vandrel: tests of the POSIX platform services on real files, pipes and devices.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_host.h"
#include "tests/temp_files.h"

namespace fs = std::filesystem;
using testing_files::ReadBytes;
using testing_files::TFolder;
using testing_files::WriteBytes;
using namespace platform;

namespace {

// Runs the platform's POSIX host against real files, links, pipes and devices and compares its
// handles, error codes and bytes with the expected ones. Many tests are tables: each row gets a
// fresh folder, arranges it, makes the host call and is then checked with plain POSIX or
// file-system calls that bypass the host. Everything goes through this one accessor, so the last
// error is shared state and has to be read after the failing call, before another host call can
// replace it. Share modes, locks and change checks depend on which handles are still open, so the
// scopes that close them are part of the tests.
TPlatform& Host() {
  return HostPlatform();
}

// How a row opens its file.
enum TFileAccess : uint8_t { acReadExisting, acWriteAlways };

THandle Open(const char* path, TFileAccess access, TFailure& failure) {
  return access == acWriteAlways ? Host().CreateOutput(path, failure)
                                 : Host().OpenInput(path, failure);
}

// Closes a handle of the host when the test leaves its scope.
class THeld {
 public:
  explicit THeld(THandle handle) : handle_(handle) {}
  ~THeld() {
    TFailure failure;
    if (handle_ != InvalidHandle) Host().Close(handle_, failure);
  }
  THeld(const THeld&) = delete;
  THeld& operator=(const THeld&) = delete;
  THandle Get() const { return handle_; }

 private:
  THandle handle_;
};

// ---- Why an open fails: errno as the Windows code ----

struct TOpenFailure {
  const char* reason;
  // Runs on the new folder before the open and builds whatever the row's path is to meet.
  std::function<void(const TFolder&)> setup;
  std::string path;  // under the folder
  TFileAccess access;
  int32_t code;
};

// The setup for rows whose folder has to stay empty.
void Nothing(const TFolder&) {}

// Each row's open must fail with its code and leave file.txt, where the setup made one,
// as it was.
void ExpectOpenFailures(const std::vector<TOpenFailure>& rows) {
  for (const TOpenFailure& row : rows) {
    SCOPED_TRACE(row.reason);
    TFolder folder;
    row.setup(folder);
    TFailure failure;
    const THandle handle = Open((folder / row.path).c_str(), row.access, failure);
    THeld held(handle);
    EXPECT_EQ(handle, InvalidHandle);
    EXPECT_EQ(failure.code, row.code);
    chmod((folder / "file.txt").c_str(), 0600);
    if (fs::exists(folder / "file.txt")) {
      EXPECT_EQ(ReadBytes(folder / "file.txt"), "content");
    }
  }
}

// The text must stay the one that ExpectOpenFailures compares with after the failed open.
void MakeFile(const TFolder& folder) {
  WriteBytes(folder / "file.txt", "content");
}

TEST(PosixGetModuleFileName, GivesTheProgramsOwnPath) {
  const std::string own = fs::read_symlink("/proc/self/exe").string();
  char buffer[261];
  const uint32_t size = Host().ProgramPath(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, size), own);
  EXPECT_EQ(Host().ProgramPath(buffer, 5), 5u) << "cut to the capacity";
  EXPECT_EQ(std::string(buffer, 5), own.substr(0, 5));
}

// POSIX gives ENOENT both for a missing file and for a missing folder on the way to it, so errno
// alone cannot choose between the two codes. The rows hold both cases, and expect a path not found
// for an overlong name and a symlink loop as well.
TEST(PosixCreateFile, GivesTheWindowsCodeOfEachFailure) {
  ExpectOpenFailures({
      {"a missing file", Nothing, "missing.txt", acReadExisting, ecFileNotFound},
      {"a symlink to nothing", [](const TFolder& f) { fs::create_symlink("none", f / "gone"); },
       "gone", acReadExisting, ecFileNotFound},
      {"a file in a missing folder, read", Nothing, "none/file.txt", acReadExisting,
       ecPathNotFound},
      {"a file in a missing folder, written", Nothing, "none/file.txt", acWriteAlways,
       ecPathNotFound},
      {"a file taken as a folder", MakeFile, "file.txt/inner.txt", acWriteAlways, ecPathNotFound},
      {"a name longer than the file system allows", Nothing, std::string(300, 'n'), acWriteAlways,
       ecPathNotFound},
      {"a loop of symlinks",
       [](const TFolder& f) {
         // Each link names the other, so following the path never reaches a file and the system
         // gives up with ELOOP.
         fs::create_symlink("b", f / "a");
         fs::create_symlink("a", f / "b");
       },
       "a", acReadExisting, ecPathNotFound},
      {"a folder, read", [](const TFolder& f) { fs::create_directory(f / "dir"); }, "dir",
       acReadExisting, ecAccessDenied},
      {"a folder, written", [](const TFolder& f) { fs::create_directory(f / "dir"); }, "dir",
       acWriteAlways, ecAccessDenied},
      // Windows refuses a read-only file to every user; root is no exception here.
      {"a file no one may write, written",
       [](const TFolder& f) {
         MakeFile(f);
         chmod((f / "file.txt").c_str(), 0444);
       },
       "file.txt", acWriteAlways, ecAccessDenied},
  });
}

// What a message says after a failed open: the host's words where errno told the failure,
// the rule where this source refused by one of its own.
TEST(PosixCreateFile, TellsTheWordsOrTheRuleOfEachFailure) {
  TFailure failure;
  const struct {
    const char* reason;
    std::function<void(const TFolder&)> setup;
    std::string path;
    TFileAccess access;
    int32_t code;
    std::string words;
    TRefusal refusal;
  } rows[] = {
      {"a missing file", Nothing, "missing.txt", acReadExisting, ecFileNotFound,
       "No such file or directory", rfNone},
      {"a missing folder: its own code, the same words", Nothing, "none/file.txt", acWriteAlways,
       ecPathNotFound, "No such file or directory", rfNone},
      {"a folder, written", [](const TFolder& f) { fs::create_directory(f / "dir"); }, "dir",
       acWriteAlways, ecAccessDenied, "Is a directory", rfNone},
      {"a file no one may write",
       [](const TFolder& f) {
         MakeFile(f);
         chmod((f / "file.txt").c_str(), 0444);
       },
       "file.txt", acWriteAlways, ecAccessDenied, geteuid() == 0 ? "" : "Permission denied",
       geteuid() == 0 ? rfReadOnly : rfNone},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    TFolder folder;
    row.setup(folder);
    TFailure failure;
    THeld held(Open((folder / row.path).c_str(), row.access, failure));
    EXPECT_EQ(held.Get(), InvalidHandle);
    ASSERT_EQ(failure.code, row.code);
    EXPECT_EQ(Host().DescribeError(failure), row.words);
    EXPECT_EQ(failure.refusal, row.refusal);
    chmod((folder / "file.txt").c_str(), 0600);
  }
}

TEST(PosixCreateFile, WritesAFileItMadeWhateverTheModeItGot) {
  TFailure failure;
  TFolder folder;
  const mode_t previous = umask(0777);  // the new file gets no permission bit at all
  const THandle handle = Host().CreateOutput((folder / "new.txt").c_str(), failure);
  umask(previous);
  ASSERT_NE(handle, InvalidHandle);
  EXPECT_TRUE(Host().Write(handle, "x", 1, failure));
  EXPECT_TRUE(Host().Close(handle, failure));
  chmod((folder / "new.txt").c_str(), 0600);
  EXPECT_EQ(ReadBytes(folder / "new.txt"), "x");
}

// A missing output is made in the folder that its name leads to, through symlinks that
// point to nothing, each read relative to its own folder.
TEST(PosixCreateFile, MakesAMissingOutputWhereItsNameLeads) {
  TFailure failure;
  const struct {
    const char* reason;
    std::function<void(const TFolder&)> setup;
    const char* path;
    const char* made;  // null when the open fails with code
    int32_t code;
  } rows[] = {
      {"a new file", Nothing, "new.txt", "new.txt", 0},
      {"a symlink to nothing",
       [](const TFolder& f) { fs::create_symlink("target.txt", f / "link"); }, "link", "target.txt",
       0},
      {"a symlink to nothing in another folder",
       [](const TFolder& f) {
         fs::create_directory(f / "dir");
         fs::create_directory(f / "other");
         fs::create_symlink("../other/target.txt", f / "dir/link");
       },
       "dir/link", "other/target.txt", 0},
      {"a symlink to a symlink to nothing, each relative to its folder",
       [](const TFolder& f) {
         fs::create_directory(f / "dir");
         fs::create_symlink("dir/second", f / "first");
         fs::create_symlink("target.txt", f / "dir/second");
       },
       "first", "dir/target.txt", 0},
      {"a symlink to nothing in a missing folder",
       [](const TFolder& f) { fs::create_symlink("none/target.txt", f / "link"); }, "link", nullptr,
       ecPathNotFound},
      {"a name in a missing folder, ending in a slash", Nothing, "none/", nullptr, ecPathNotFound},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    TFolder folder;
    row.setup(folder);
    {
      THeld handle(Host().CreateOutput((folder / row.path).c_str(), failure));
      if (row.made == nullptr) {
        EXPECT_EQ(handle.Get(), InvalidHandle);
        EXPECT_EQ(failure.code, row.code);
        continue;
      }
      EXPECT_NE(handle.Get(), InvalidHandle) << "code " << failure.code;
      EXPECT_TRUE(Host().Write(handle.Get(), "x", 1, failure));
    }
    EXPECT_EQ(ReadBytes(folder / row.made), "x");
  }
}

TEST(PosixCreateFile, GivesAccessDeniedWherePermissionsForbid) {
  if (geteuid() == 0) GTEST_SKIP() << "runs as root, who may read and write every file";
  ExpectOpenFailures({
      {"a file the user may not read",
       [](const TFolder& f) {
         MakeFile(f);
         // ExpectOpenFailures gives the file mode 0600 again before it compares the content.
         chmod((f / "file.txt").c_str(), 0);
       },
       "file.txt", acReadExisting, ecAccessDenied},
      {"a new file in a read-only folder",
       [](const TFolder& f) {
         fs::create_directory(f / "dir");
         // Without the write bit on the folder no entry can be added to it, though the path itself
         // can still be followed.
         chmod((f / "dir").c_str(), 0555);
       },
       "dir/file.txt", acWriteAlways, ecAccessDenied},
  });
}

// ---- The share mode: other readers, no other writer ----

struct TSharingCase {
  const char* reason;
  TFileAccess first;
  const char* firstPath;
  TFileAccess second;
  const char* secondPath;
  int32_t code;              // 0 when the second open succeeds
  // Tells whether and when the file was emptied. A refused writer must leave "content", so the
  // share check has to come before the truncation; where the first open is a writer, the file is
  // already empty when the second is refused.
  const char* contentAfter;  // of file.txt once the second open is done
};

TEST(PosixCreateFile, AdmitsOtherReadersAndNoOtherWriter) {
  TFailure failure;
  const TSharingCase rows[] = {
      {"two readers", acReadExisting, "file.txt", acReadExisting, "file.txt", 0, "content"},
      {"a writer while a reader holds the file", acReadExisting, "file.txt", acWriteAlways,
       "file.txt", ecSharingViolation, "content"},
      {"a writer through a hard link", acReadExisting, "file.txt", acWriteAlways, "hard.txt",
       ecSharingViolation, "content"},
      {"a writer through a symlink", acReadExisting, "file.txt", acWriteAlways, "soft.txt",
       ecSharingViolation, "content"},
      {"a writer through another spelling", acReadExisting, "file.txt", acWriteAlways,
       "./dir/../file.txt", ecSharingViolation, "content"},
      {"a reader while a writer holds the file", acWriteAlways, "file.txt", acReadExisting,
       "file.txt", ecSharingViolation, ""},
      {"two writers", acWriteAlways, "file.txt", acWriteAlways, "soft.txt", ecSharingViolation, ""},
      {"a writer of another file", acReadExisting, "other.txt", acWriteAlways, "file.txt", 0, ""},
  };
  for (const TSharingCase& row : rows) {
    SCOPED_TRACE(row.reason);
    TFolder folder;
    WriteBytes(folder / "file.txt", "content");
    WriteBytes(folder / "other.txt", "other");
    fs::create_directory(folder / "dir");
    fs::create_hard_link(folder / "file.txt", folder / "hard.txt");
    fs::create_symlink("file.txt", folder / "soft.txt");

    THeld first(Open((folder / row.firstPath).c_str(), row.first, failure));
    ASSERT_NE(first.Get(), InvalidHandle);
    THeld second(Open((folder / row.secondPath).c_str(), row.second, failure));
    if (row.code == 0) {
      EXPECT_NE(second.Get(), InvalidHandle);
    } else {
      EXPECT_EQ(second.Get(), InvalidHandle);
      EXPECT_EQ(failure.code, row.code);
      EXPECT_EQ(failure.refusal, rfHeldHere);
    }
    EXPECT_EQ(ReadBytes(folder / "file.txt"), row.contentAfter);
  }
}

TEST(PosixCreateFile, ClosingReleasesTheFileForWriters) {
  TFailure failure;
  TFolder folder;
  const std::string path = (folder / "file.txt").string();
  WriteBytes(path, "content");
  // Many more rounds than the handles the host tracks at once: a close that kept its
  // entry would soon refuse every open.
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const THandle reader = Host().OpenInput(path.c_str(), failure);
    ASSERT_NE(reader, InvalidHandle);
    ASSERT_TRUE(Host().Close(reader, failure));
  }
  THeld writer(Host().CreateOutput(path.c_str(), failure));
  EXPECT_NE(writer.Get(), InvalidHandle);
  EXPECT_EQ(ReadBytes(path), "") << "an existing file is emptied";
}

// Writes path with "content" and gives another open of it, read and write.
int OpenAnother(const std::string& path) {
  WriteBytes(path, "content");
  // Open for both, because a read lock needs a descriptor that can read and a write lock one that
  // can write. Gives -1 on failure; the caller closes the descriptor.
  return open(path.c_str(), O_RDWR);
}

// Takes an open-file-description lock of type over the whole of fd's file; gives fcntl's
// result.
int LockWhole(int fd, short type) {
  // The zeros matter: a start and a length of 0 mean from the first byte to the end of the file
  // however far it grows, and this kind of lock requires l_pid to be 0.
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  // Does not wait: a conflicting lock makes it return -1 at once.
  return fcntl(fd, F_OFD_SETLK, &whole);
}

// Another open of the file, here the test's own, stands for another process: an
// open-file-description lock belongs to the open, not to the process.
TEST(PosixCreateFile, KeepsTheShareModeWithOtherProcesses) {
  TFailure failure;
  const struct {
    const char* reason;
    short otherLock;
    TFileAccess access;
    int32_t code;  // 0 when the open succeeds
  } rows[] = {
      {"a reader while another reads", F_RDLCK, acReadExisting, 0},
      {"a writer while another reads", F_RDLCK, acWriteAlways, ecSharingViolation},
      {"a reader while another writes", F_WRLCK, acReadExisting, ecSharingViolation},
      {"a writer while another writes", F_WRLCK, acWriteAlways, ecSharingViolation},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    TFolder folder;
    const std::string path = (folder / "file.txt").string();
    const int other = OpenAnother(path);
    ASSERT_GE(other, 0);
    if (LockWhole(other, row.otherLock) != 0) {
      close(other);
      GTEST_SKIP() << "this file system keeps no open-file-description locks";
    }
    {
      THeld opened(Open(path.c_str(), row.access, failure));
      if (row.code == 0) {
        EXPECT_NE(opened.Get(), InvalidHandle);
      } else {
        EXPECT_EQ(opened.Get(), InvalidHandle);
        EXPECT_EQ(failure.code, row.code);
        EXPECT_EQ(failure.refusal, rfLockedElsewhere);
      }
      EXPECT_EQ(ReadBytes(path), "content");
    }
    close(other);
  }
}

TEST(PosixCreateFile, HoldsItsLockUntilTheClose) {
  TFailure failure;
  TFolder folder;
  const std::string path = (folder / "file.txt").string();
  const int other = OpenAnother(path);
  ASSERT_GE(other, 0);
  const THandle reader = Host().OpenInput(path.c_str(), failure);
  ASSERT_NE(reader, InvalidHandle);
  const int whileHeld = LockWhole(other, F_WRLCK);
  const int error = errno;
  ASSERT_TRUE(Host().Close(reader, failure));
  if (whileHeld != 0 && error == EINVAL) GTEST_SKIP() << "no open-file-description locks here";
  EXPECT_NE(whileHeld, 0) << "a reader's lock keeps writers out";
  EXPECT_EQ(LockWhole(other, F_WRLCK), 0) << "the close releases it";
  close(other);
}

// Runs body in a child process whose standard output is fd, and gives the child's exit
// status; 99 when it could not start. The child starts with the parent's files, the host's
// table of its own handles empty as in a run of its own.
int InChild(int fd, const std::function<int()>& body) {
  const pid_t child = fork();
  if (child < 0) return 99;
  if (child == 0) {
    dup2(fd, STDOUT_FILENO);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// A file is read-only only when no one may write it: a write bit of the group or of others
// lets their users write it as the system does, though its owner may not. Each row opens the
// output as a user of its own, in a child that takes that user's ids.
TEST(PosixCreateFile, WritesAFileThatTheUsersGroupOrOthersMayWrite) {
  TFailure failure;
  if (geteuid() != 0) GTEST_SKIP() << "takes other users' ids, which only root may";
  constexpr uid_t Owner = 4242;
  constexpr gid_t Group = 4343;
  constexpr uid_t Other = 4444;
  constexpr gid_t OtherGroup = 4545;
  const struct {
    const char* reason;
    mode_t mode;
    uid_t uid;
    gid_t gid;
  } rows[] = {
      {"group may write, the user in the group", 0060, Other, Group},
      {"group may only write", 0020, Other, Group},
      {"others may write", 0006, Other, OtherGroup},
      {"the owner may write", 0600, Owner, OtherGroup},
      {"group may write, root", 0060, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    TFolder folder;
    chmod(folder.Path().c_str(), 0755);
    const std::string path = (folder / "out.xml").string();
    WriteBytes(path, "content");
    ASSERT_EQ(chown(path.c_str(), Owner, Group), 0);
    ASSERT_EQ(chmod(path.c_str(), row.mode), 0);
    const int status = InChild(STDOUT_FILENO, [&] {
      if (setgroups(0, nullptr) != 0 || setresgid(row.gid, row.gid, row.gid) != 0 ||
          setresuid(row.uid, row.uid, row.uid) != 0)
        return 98;
      const THandle handle = Host().CreateOutput(path.c_str(), failure);
      if (handle == InvalidHandle) return static_cast<int>(failure.code % 90);
      return Host().Write(handle, "x", 1, failure) && Host().Close(handle, failure) ? 0 : 97;
    });
    EXPECT_EQ(status, 0) << "the child's code or failure";
    chmod(path.c_str(), 0600);
    EXPECT_EQ(ReadBytes(path), "x");
  }
}

// Two runs whose standard output is one open of a file, which both inherited (`>>` before a
// loop that starts them): the second is refused, which no lock that belongs to the open
// could do. The first run holds its output until the second has tried.
TEST(PosixCreateFile, RefusesASecondProcessThatSharesTheOutputsOpen) {
  TFailure failure;
  TFolder folder;
  const std::string path = (folder / "all.xml").string();
  const int shared = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(shared, 0);
  int held[2], done[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    dup2(shared, STDOUT_FILENO);
    const THandle output = Host().CreateOutput("-", failure);
    const char opened = output != InvalidHandle ? 'y' : 'n';
    char go;
    _exit(write(held[1], &opened, 1) == 1 && read(done[0], &go, 1) == 1 && opened == 'y' ? 0 : 1);
  }
  char opened = 0;
  ASSERT_EQ(read(held[0], &opened, 1), 1);
  EXPECT_EQ(opened, 'y') << "the first run could not open its output";
  const int second = InChild(shared, [&] {
    const THandle output = Host().CreateOutput("-", failure);
    if (output != InvalidHandle) return 1;
    return failure.code == ecSharingViolation && failure.refusal == rfLockedElsewhere ? 0 : 2;
  });
  EXPECT_EQ(second, 0) << "1: the second run opened the shared output; 2: refused otherwise";
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  waitpid(first, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Once the first has ended, the next run in turn opens it.
  EXPECT_EQ(
      InChild(shared, [&] { return Host().CreateOutput("-", failure) != InvalidHandle ? 0 : 1; }),
      0);
  for (int fd : {shared, held[0], held[1], done[0], done[1]}) close(fd);
}

// Only an output that the run made or emptied itself, by its name, holds no byte but the
// run's own: only there may a long line be cut back. Standard output is not, even where it
// is a regular file (`1<>`, `>>`, a memfd).
TEST(PosixCanSetEndOfFile, SaysYesOnlyForAFileTheRunOwns) {
  TFailure failure;
  TFolder folder;
  WriteBytes(folder / "old.xml", "old");
  const int standard = open((folder / "standard.xml").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(standard, 0);
  // A FIFO opens for writing only once it has a reader.
  ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
  const int keeper = open((folder / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(keeper, 0);
  const struct {
    const char* reason;
    std::string path;
    bool yes;
  } rows[] = {
      {"a file made by its name", (folder / "new.xml").string(), true},
      {"a file emptied by its name", (folder / "old.xml").string(), true},
      {"standard output, a regular file", "-", false},
      {"a FIFO", (folder / "fifo").string(), false},
      {"a device", "/dev/null", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    const int saved = dup(STDOUT_FILENO);
    if (row.path == "-") dup2(standard, STDOUT_FILENO);
    const THandle handle = Host().CreateOutput(row.path.c_str(), failure);
    const bool yes = handle != InvalidHandle && Host().CanCutBack(handle);
    if (handle != InvalidHandle) Host().Close(handle, failure);
    dup2(saved, STDOUT_FILENO);  // before anything is printed
    close(saved);
    EXPECT_NE(handle, InvalidHandle);
    EXPECT_EQ(yes, row.yes);
  }
  close(standard);
  close(keeper);
}

// A standard input whose open another reader shares (`{ vandrel - out & cat; } < in`): the
// run's own reads must account for every byte from where it began to where the open stands
// at the end, or the run fails with 32.
TEST(PosixReadFile, FailsWhereAnotherReaderOfTheOpenTookBytes) {
  TFailure failure;
  for (const bool otherReads : {false, true}) {
    SCOPED_TRACE(otherReads ? "another reader took 10 bytes" : "no other reader");
    TFolder folder;
    WriteBytes(folder / "in.xml", std::string(300, 'a'));
    const int shared = open((folder / "in.xml").c_str(), O_RDONLY);
    ASSERT_GE(shared, 0);
    const int saved = dup(STDIN_FILENO);
    dup2(shared, STDIN_FILENO);
    const THandle input = Host().OpenInput("-", failure);
    dup2(saved, STDIN_FILENO);
    close(saved);
    ASSERT_NE(input, InvalidHandle);
    char buffer[128];
    uint32_t got = 0;
    ASSERT_TRUE(Host().Read(input, buffer, sizeof buffer, got, failure));
    if (otherReads) {
      ASSERT_EQ(read(shared, buffer, 10), 10);
    }
    bool ended = true;
    do ended = Host().Read(input, buffer, sizeof buffer, got, failure);
    while (ended && got > 0);
    EXPECT_EQ(ended, !otherReads);
    if (otherReads) {
      EXPECT_EQ(failure.code, ecSharingViolation);
      EXPECT_EQ(failure.refusal, rfReadElsewhere);
    }
    Host().Close(input, failure);
    close(shared);
  }
}

// A signal now and then interrupts a call, which is run again; a file system that answers
// every call with EINTR (a FUSE daemon) would hold the run for ever: past a bound of calls
// in a row, EINTR stands, the system's reason.
TEST(PosixRetried, RunsACallAgainAfterASignalButNotWithoutEnd) {
  const struct {
    const char* reason;
    int interruptions;  // before the call succeeds
    int result;
  } rows[] = {
      {"one interruption", 1, 0},
      {"just under the bound", MostInterruptions - 1, 0},
      {"every time", 100 * MostInterruptions, -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    int calls = 0;
    const int result = Retried([&] {
      if (calls++ < row.interruptions) {
        errno = EINTR;
        return -1;
      }
      return 0;
    });
    EXPECT_EQ(result, row.result);
    if (row.result != 0) {
      EXPECT_EQ(errno, EINTR);
      EXPECT_EQ(calls, MostInterruptions);
    }
  }
}

// ---- Kinds of handle ----

TEST(PosixGetFileType, TellsDisksCharacterDevicesAndPipes) {
  TFailure failure;
  TFolder folder;
  WriteBytes(folder / "file.txt", "x");
  ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
  // A FIFO opens for writing only once it has a reader.
  const int fifoReader = open((folder / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fifoReader, 0);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  int socketEnds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, socketEnds), 0);

  THeld file(Host().OpenInput((folder / "file.txt").c_str(), failure));
  THeld null(Host().CreateOutput("/dev/null", failure));
  THeld fifo(Host().CreateOutput((folder / "fifo").c_str(), failure));
  const struct {
    const char* reason;
    THandle handle;
    TFileType type;
  } rows[] = {
      {"a regular file", file.Get(), ftDisk}, {"the null device", null.Get(), ftChar},
      {"a named FIFO", fifo.Get(), ftPipe},   {"a pipe", pipeEnds[1], ftPipe},
      {"a socket", socketEnds[0], ftPipe},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    ASSERT_NE(row.handle, InvalidHandle);
    EXPECT_EQ(Host().KindOf(row.handle), row.type);
  }
  for (int fd : {fifoReader, pipeEnds[0], pipeEnds[1], socketEnds[0], socketEnds[1]}) close(fd);
}

TEST(PosixGetFileType, GivesUnknownForAClosedHandle) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  close(ends[1]);
  EXPECT_EQ(Host().KindOf(ends[0]), ftUnknown);
}

// ---- Reading and writing ----

TEST(PosixReadFile, GivesBlocksThenZeroAtTheEnd) {
  TFailure failure;
  TFolder folder;
  std::string data;
  for (int i = 0; i < 300; ++i) data += static_cast<char>(i);
  WriteBytes(folder / "file.bin", data);
  THeld file(Host().OpenInput((folder / "file.bin").c_str(), failure));
  ASSERT_NE(file.Get(), InvalidHandle);
  std::string read;
  for (uint32_t expected : {128u, 128u, 44u, 0u, 0u}) {
    char buffer[128];
    uint32_t got = 999;
    ASSERT_TRUE(Host().Read(file.Get(), buffer, sizeof buffer, got, failure));
    EXPECT_EQ(got, expected);
    read.append(buffer, got);
  }
  EXPECT_EQ(read, data);
}

TEST(PosixReadFile, GivesZeroOnAPipeWhoseWriterHasGone) {
  TFailure failure;
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], "ab", 2), 2);
  close(ends[1]);
  char buffer[128];
  uint32_t got = 0;
  ASSERT_TRUE(Host().Read(ends[0], buffer, sizeof buffer, got, failure));
  EXPECT_EQ(got, 2u);
  ASSERT_TRUE(Host().Read(ends[0], buffer, sizeof buffer, got, failure));
  EXPECT_EQ(got, 0u);
  close(ends[0]);
}

// What another program may do to an input between its opening and the end of its data.
struct TInputChange {
  const char* reason;
  std::function<void(const std::string&)> change;
  // Whether the check at the end of the data must refuse the input after this change.
  bool fails;
};

const std::vector<TInputChange>& InputChanges() {
  static const std::vector<TInputChange> rows = {
      {"as it was", [](const std::string&) {}, false},
      {"appended to", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; },
       true},
      {"cut short", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 3), 0); }, true},
      {"emptied", [](const std::string& p) { WriteBytes(p, ""); }, true},
      // The same size: its times tell the change.
      {"overwritten in place, dated later",
       [](const std::string& p) {
         // Opening for input and output keeps the rest of the file: "content" becomes "CONtent",
         // still 7 bytes, so its size gives nothing away.
         std::fstream(p, std::ios::in | std::ios::out) << "CON";
         // Leaves the access time alone and moves the modification time 10 seconds ahead, so it
         // differs from the one at opening however coarse the file system's clock is.
         const struct timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 10, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), later, 0), 0);
       },
       true},
  };
  return rows;
}

// Opens a file of content, reads it once, lets row change it, and gives the handle.
THandle OpenReadAndChange(const TFolder& folder, const std::string& content,
                          const TInputChange& row) {
  TFailure failure;
  const std::string path = (folder / "file.txt").string();
  WriteBytes(path, content);
  const THandle file = Host().OpenInput(path.c_str(), failure);
  EXPECT_NE(file, InvalidHandle);
  char buffer[128];
  uint32_t got = 0;
  EXPECT_TRUE(Host().Read(file, buffer, sizeof buffer, got, failure));
  EXPECT_EQ(got, content.size());
  row.change(path);
  return file;
}

void ExpectChangedRefusal(const TFailure& failure) {
  EXPECT_EQ(failure.code, ecSharingViolation);
  EXPECT_EQ(failure.refusal, rfChanged);
  EXPECT_EQ(Host().DescribeError(failure), "") << "no words of the host's";
}

// An input that changed between its opening and the end of its data was no whole
// document: the read that finds the end fails.
TEST(PosixReadFile, FailsAtTheEndOfAnInputThatChanged) {
  TFailure failure;
  for (const auto& row : InputChanges()) {
    SCOPED_TRACE(row.reason);
    TFolder folder;
    THeld file(OpenReadAndChange(folder, "content", row));
    char buffer[128];
    uint32_t got = 0;
    bool read;
    do read = Host().Read(file.Get(), buffer, sizeof buffer, got, failure);
    while (read && got != 0);
    EXPECT_EQ(read, !row.fails);
    if (row.fails) ExpectChangedRefusal(failure);
  }
}

// Where a 26 ends the data, the reader asks for the same check before the file's end.
TEST(PosixConfirmDataEnd, FailsForAnInputThatChangedSinceItsOpening) {
  TFailure failure;
  for (const auto& row : InputChanges()) {
    SCOPED_TRACE(row.reason);
    TFolder folder;
    THeld file(OpenReadAndChange(folder, "content\x1a", row));
    EXPECT_EQ(Host().ConfirmDataEnd(file.Get(), failure), !row.fails);
    if (row.fails) ExpectChangedRefusal(failure);
  }
}

TEST(PosixConfirmDataEnd, ConfirmsAPipeAndAnOutput) {
  TFailure failure;
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  EXPECT_TRUE(Host().ConfirmDataEnd(ends[0], failure));
  close(ends[0]);
  close(ends[1]);
  TFolder folder;
  THeld output(Host().CreateOutput((folder / "out.txt").c_str(), failure));
  ASSERT_NE(output.Get(), InvalidHandle);
  ASSERT_TRUE(Host().Write(output.Get(), "ab", 2, failure));
  EXPECT_TRUE(Host().ConfirmDataEnd(output.Get(), failure));
}

TEST(PosixWriteFile, WritesEveryByteToAFile) {
  TFailure failure;
  TFolder folder;
  const std::string data(100'000, 'w');
  {
    THeld file(Host().CreateOutput((folder / "file.txt").c_str(), failure));
    ASSERT_NE(file.Get(), InvalidHandle);
    ASSERT_TRUE(Host().Write(file.Get(), data.data(), static_cast<uint32_t>(data.size()), failure));
  }
  EXPECT_EQ(ReadBytes(folder / "file.txt"), data);
}

TEST(PosixWriteFile, ReportsAFullDevice) {
  TFailure failure;
  THeld full(Host().CreateOutput("/dev/full", failure));
  ASSERT_NE(full.Get(), InvalidHandle);
  EXPECT_FALSE(Host().Write(full.Get(), "abc", 3, failure));
  EXPECT_EQ(failure.code, ecDiskFull);
  // The tests run in the C locale: the C library's own English words.
  EXPECT_EQ(Host().DescribeError(failure), "No space left on device");
}

// A code that this source makes up, not errno, has no words of the host's.
TEST(PosixDescribeError, GivesNothingForACodeNotFromErrno) {
  TFailure failure;
  TFolder folder;
  WriteBytes(folder / "in.txt", "x");
  THeld reading(Host().OpenInput((folder / "in.txt").c_str(), failure));
  ASSERT_NE(reading.Get(), InvalidHandle);
  EXPECT_EQ(Host().CreateOutput((folder / "in.txt").c_str(), failure), InvalidHandle);
  ASSERT_EQ(failure.code, ecSharingViolation);
  EXPECT_EQ(Host().DescribeError(failure), "");
  EXPECT_EQ(failure.refusal, rfHeldHere) << "the rule, in its place";
}

// A signal that arrives while a write waits for a slow reader makes write() stop short or
// fail with EINTR; the caller must still see every byte handed over.
TEST(PosixWriteFile, HandsOverEveryByteThroughInterruptions) {
  TFailure failure;
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  sigset_t alarm, previousMask;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, &previousMask);  // the reader inherits the block
  std::string received;
  std::thread reader([&] {
    char buffer[1000];
    for (;;) {
      const ssize_t n = read(ends[0], buffer, sizeof buffer);
      if (n > 0) received.append(buffer, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
  });
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

  struct sigaction interrupt {
  }, previousAction;
  interrupt.sa_handler = [](int) {};
  interrupt.sa_flags = 0;  // no SA_RESTART: the write is interrupted
  sigaction(SIGALRM, &interrupt, &previousAction);
  const itimerval every{{0, 100}, {0, 100}}, stop{};
  setitimer(ITIMER_REAL, &every, nullptr);

  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  const bool written =
      Host().Write(ends[1], data.data(), static_cast<uint32_t>(data.size()), failure);

  setitimer(ITIMER_REAL, &stop, nullptr);
  sigaction(SIGALRM, &previousAction, nullptr);
  close(ends[1]);
  reader.join();
  close(ends[0]);
  EXPECT_TRUE(written);
  EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size();
}

// ---- The presence test ----

TEST(PosixFindFirstFile, ReportsWhetherTheMatchIsAFolder) {
  TFailure failure;
  TFolder folder;
  WriteBytes(folder / "file.txt", "x");
  fs::create_directory(folder / "dir");
  fs::create_symlink("file.txt", folder / "link");

  const struct {
    const char* reason;
    const char* path;
    bool found;
    bool directory;
  } rows[] = {
      {"a file", "file.txt", true, false},
      {"a symlink is followed", "link", true, false},
      {"a folder", "dir", true, true},
      {"nothing", "missing.txt", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    TEntry entry;
    const bool there = Host().LookUp((folder / row.path).c_str(), entry, failure);
    if (!row.found) {
      EXPECT_FALSE(there);
      EXPECT_EQ(failure.code, ecFileNotFound);
      continue;
    }
    ASSERT_TRUE(there);
    EXPECT_EQ(entry.folder, row.directory);
  }
}

// ---- The process ----

// The report is one line on standard error, whatever bytes the message holds.
TEST(PosixMessageBox, ShowsControlBytesAsEscapesOnOneLine) {
  const std::string longLine = std::string(1500, 'a') + "\n" + std::string(1500, 'b');
  const struct {
    const char* reason;
    std::string text;
    std::string shown;
    std::string why = "";  // the failure's reason, shown in parentheses
  } rows[] = {
      {"text as it is", "Файл не найден: in.xml", "Файл не найден: in.xml"},
      {"the reason in parentheses, escaped too", "Файл: a\nb", "Файл: a\\nb (x\\ty)", "x\ty"},
      {"a newline", "a\nb", "a\\nb"},
      {"the bytes with a named escape", "\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
      {"a terminal's escape and DEL", "\x1B[31m\x7F", "\\x1B[31m\\x7F"},
      {"the first and last control bytes", "\x01\x1F", "\\x01\\x1F"},
      {"a backslash and bytes above 0x7F as they are", "C:\\dir\x80\xFF", "C:\\dir\x80\xFF"},
      {"longer than the report's own buffer", longLine,
       std::string(1500, 'a') + "\\n" + std::string(1500, 'b')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const int savedError = dup(STDERR_FILENO);
    dup2(ends[1], STDERR_FILENO);
    Host().WriteReport(row.text.c_str(), 0, row.text.size(), row.why.c_str(), "vdrl");
    dup2(savedError, STDERR_FILENO);
    close(savedError);
    close(ends[1]);
    std::string line;
    char buffer[4096];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) line.append(buffer, n);
    close(ends[0]);
    EXPECT_EQ(line, "vdrl: " + row.shown + "\n");
  }
}

// ---- Narrowing ----

// Every unit that the C library's own Windows-1251 converter can convert gives its byte.
// The others get what Windows gives them, a look-alike or '?' (narrow_1251_test.cpp).
TEST(PosixWideCharToMultiByte, MatchesTheSystemCodePageForEveryUnitItHolds) {
  TFailure failure;
  iconv_t converter = iconv_open("CP1251", "UTF-16LE");
  ASSERT_NE(converter, reinterpret_cast<iconv_t>(-1));
  int mismatches = 0;
  for (uint32_t unit = 0; unit < 0x10000; ++unit) {
    if (unit >= 0xD800 && unit <= 0xDFFF) continue;
    char source[2] = {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    char* in = source;
    size_t inLeft = 2;
    char converted[4];
    char* out = converted;
    size_t outLeft = sizeof converted;
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    if (iconv(converter, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1) ||
        out - converted != 1)
      continue;
    const char expected = converted[0];
    const char16_t wide = static_cast<char16_t>(unit);
    char got = 0;
    ASSERT_EQ(Host().NarrowUnits(&wide, 1, &got, 1, failure), 1);
    if (got != expected && ++mismatches <= 10)
      ADD_FAILURE() << std::hex << "U+" << unit << " gave 0x" << (got & 0xFF) << ", expected 0x"
                    << (expected & 0xFF);
  }
  iconv_close(converter);
  EXPECT_EQ(mismatches, 0);
}

// Windows' own answers, look-alikes of markup among them: the guard is the program's,
// applied to every host's answers alike (recode/unit_map.h).
TEST(PosixWideCharToMultiByte, AnswersAsWindowsDoes) {
  TFailure failure;
  const char16_t lookAlikes[] = u"\u2190\u25C4\uFF1C\u2192\u25BA\u2642\uFF1E\uFF06\uFF02\uFF07";
  const int32_t count = 10;
  char out[count];
  ASSERT_EQ(Host().NarrowUnits(lookAlikes, count, out, count, failure), count);
  EXPECT_EQ(std::string(out, count), "<<<>>>>&\"'");
}

TEST(PosixWideCharToMultiByte, ProducesNothingWhenTheBytesDoNotFit) {
  TFailure failure;
  const char16_t units[] = u"abc";
  char out[3] = {'x', 'x', 'x'};
  EXPECT_EQ(Host().NarrowUnits(units, 3, out, 2, failure), 0);
  EXPECT_EQ(Host().NarrowUnits(units, 0, out, 3, failure), 0);
}

}  // namespace
