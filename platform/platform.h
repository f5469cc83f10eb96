// vandrel: every operating-system service the program uses, behind one seam.
//
// Each service is a virtual call on TPlatform so that a test can put a double in place of
// the host and fail any one call. Each is named for what it does on every host, and states
// the contract its caller relies on; nothing more is relied upon. Nothing above this folder
// includes an operating-system header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/text.h"

namespace platform {

// The longest path, in bytes, that a host's file services take: on Windows 259 UTF-16
// units (MAX_PATH and its 0), of up to three bytes each in UTF-8; on POSIX hosts 4095
// bytes, the most that Linux takes (PATH_MAX with its 0); other hosts take as much or less.
#if defined(_WIN32)
constexpr uint32_t LongestPathBytes = 259 * 3;
#else
constexpr uint32_t LongestPathBytes = 4095;
#endif

// A file handle. Only InvalidHandle has a meaning of its own.
using THandle = std::intptr_t;
constexpr THandle InvalidHandle = -1;

// Windows error codes that callers test for or report. The POSIX source maps errno to
// these (and a few more, listed there) so that every host reports the same codes.
enum TErrorCode : int32_t {
  ecFileNotFound = 2,
  ecPathNotFound = 3,  // also: an invalid file name
  ecTooManyOpenFiles = 4,
  ecAccessDenied = 5,
  ecGenFailure = 31,        // a failure the host gave no better code for
  ecSharingViolation = 32,  // another handle holds the file in a way that excludes this open
  ecBrokenPipe = 109,       // a read on a pipe whose writer has gone: the end of the data
  ecDiskFull = 112,
};

// How the program meets its user.
enum TProgramKind : uint8_t {
  // A command of a POSIX host: lines on its standard streams, in UTF-8.
  pkCommand,
  // The Windows console program (vandrelc.exe): as a command, its own "-" included; its text
  // reaches a console as Unicode.
  pkConsole,
  // The windowless Windows program (vandrel.exe): a failure is a box, a help an information
  // box; a line goes only to a standard error redirected to a file or a pipe.
  pkWindowless,
};

// What KindOf reports.
enum TFileType : uint32_t { ftUnknown = 0, ftDisk = 1, ftChar = 2, ftPipe = 3 };

// What LookUp finds at a path.
struct TEntry {
  bool folder = false;
};

// The rules by which a host's own source refuses what its operating system would allow,
// so that every host refuses what Windows refuses. The operating system's own refusals are
// told by their code and DescribeError.
enum TRefusal : uint8_t {
  rfNone,             // no rule of the host's: the operating system's own failure, or none
  rfReadOnly,         // a file that no one may write, refused to every user
  rfLockedElsewhere,  // another process holds a lock on the file that excludes this open
  rfHeldHere,         // this process holds the file already, under this name or another
  rfChanged,          // the input was written, grown or cut short while it was read
  rfReadElsewhere,    // another reader of the input's open took some of its bytes
  rfNotEmptied,       // an output emptied at its opening still shows bytes: the cut did not hold
  rfDevice,           // a name that Windows takes for a device, or a handle that is no file
};

// Why a call failed, handed back by the call itself, so that what is told of it never
// depends on what other calls did since: the code reported, the rule of the host's own that
// refused, and the host's own number for it (errno; Windows' code), from which DescribeError
// gives the host's words. hostError is 0 for a failure of the host source's own making.
struct TFailure {
  int32_t code = 0;  // 0: no failure
  TRefusal refusal = rfNone;
  int32_t hostError = 0;
};

class TPlatform {
 public:
  virtual ~TPlatform() = default;

  // --- The process ---

  // The raw command line, zero-terminated, unchanged for the whole run. In UTF-8, which
  // carries every character: Windows' own line is UTF-16, and its ANSI form would lose or
  // replace what the code page lacks. Null on hosts that hand over ready-split words
  // instead (ArgumentWords).
  virtual const char* CommandLine() = 0;
  // The words after the program's own, as the host split them (argv[1..]). Only used when
  // CommandLine gives null.
  virtual std::vector<AnsiText> ArgumentWords() = 0;
  // Puts the full path of the program's own executable into buffer, at most capacity
  // bytes, and gives how many it placed there (0 when it cannot tell).
  virtual uint32_t ProgramPath(char* buffer, uint32_t capacity) = 0;
  // How the program meets its user; the driver picks its messages and its ways of telling
  // by it.
  virtual TProgramKind ProgramKind() = 0;
  // Tells the user of a failure in one line, "caption: text (reason)", on standard error,
  // where the program has one that someone reads: on a POSIX host and in the console program
  // always (to a console as Unicode), in the windowless program only where it is redirected
  // to a file or a pipe (as UTF-8). The text is the program's own words in its message
  // encoding (Windows-1251 in the windowless program, UTF-8 elsewhere), but for the
  // wordLength bytes from wordStart: a command word as the host gave it (on Windows, the UTF-8
  // of CommandLine). The reason is UTF-8, empty where none is known. Each part is shown
  // in its own encoding, so that all read right whatever the host's code page. Allocates
  // nothing: reporting a lack of storage comes through here.
  virtual void WriteReport(const char* text, size_t wordStart, size_t wordLength,
                           const char* reason, const char* caption) = 0;
  // Shows text, its parts as WriteReport takes them, in a modal box under caption, the
  // reason (where there is one) on a line of its own below it, and returns once the user has
  // dismissed it. Only the windowless program shows boxes; elsewhere nothing is shown.
  // Allocates nothing.
  virtual void ShowBox(const char* text, size_t wordStart, size_t wordLength, const char* reason,
                       const char* caption, uint32_t style) = 0;
  // Whether the process's window station is visible to a user (Windows: WSF_VISIBLE in its
  // UOI_FLAGS). A service's, or a task's that runs whether or not anyone is logged on, is
  // not: a box there is seen by no one. Asked only of the windowless program.
  virtual bool WindowStationVisible() = 0;
  // The session the process runs in (Windows: ProcessIdToSessionId). Session 0 is the
  // services' own, whose desktop no one uses. Asked only of the windowless program.
  virtual uint32_t SessionId() = 0;
  // Ends the process with status. On a host it does not return; a test double returns.
  virtual void Exit(uint32_t status) = 0;
  // The program's standard output, written with Write: where a command line of one
  // word asking for help or the version is answered. InvalidHandle where the program has
  // none (the windowless Windows program answers in a box). The program's own text written
  // to this handle or the next is UTF-8; on Windows a console shows it as Unicode.
  virtual THandle StandardOutput() = 0;
  // The program's standard error, written with Write: where a run that ends with lines
  // emptied says so. InvalidHandle where the program has none that someone reads (the
  // windowless Windows program, unless it is redirected to a file or a pipe: a box would
  // stop a batch run).
  virtual THandle StandardError() = 0;

  // --- The presence test ---

  // Looks up path (a search pattern on Windows, the literal path following links on
  // POSIX). True when something is there, with entry telling whether its first match is a
  // folder; false when nothing is, with the reason in failure. Nothing is left open.
  // Paths here and in OpenInput and CreateOutput are command words: UTF-8 on Windows, the bytes of
  // argv elsewhere. On POSIX hosts and in the Windows console program the path "-" alone names
  // standard input (for reading) or standard output (for writing). On Windows a name that
  // Windows takes for a device is present here and refused by OpenInput and CreateOutput.
  virtual bool LookUp(const char* path, TEntry& entry, TFailure& failure) = 0;

  // --- Files ---

  // OpenInput opens the existing file path, zero-terminated, for reading; CreateOutput opens
  // it for writing, made or emptied. Each gives a handle, or InvalidHandle with the reason in
  // failure, and admits other readers and no other writer while the handle is open.
  // CreateOutput empties an existing file only after the open is known to succeed: a refused
  // open leaves the file as it was. On Windows only a disk file is opened: a device name is
  // refused before any open, and a handle that proves to be no disk file is closed and
  // refused (rfDevice), but for the console program's "-".
  virtual THandle OpenInput(const char* path, TFailure& failure) = 0;
  virtual THandle CreateOutput(const char* path, TFailure& failure) = 0;
  // Reads at most count bytes, waiting only for what the host has ready; got is 0 at the
  // end of the data. False on failure, with the reason in failure; also where the host
  // finds at that end that the bytes read were no one state of the file (the POSIX host:
  // a file changed since its opening, ecSharingViolation).
  virtual bool Read(THandle file, void* buffer, uint32_t count, uint32_t& got,
                    TFailure& failure) = 0;
  // The reader takes the data of file as ended before Read gave their end (a byte 26
  // ends them). The host makes the checks it makes at that end; false, with the reason in
  // failure, where they fail.
  virtual bool ConfirmDataEnd(THandle file, TFailure& failure) = 0;
  // Writes all count bytes, or fails with the reason in failure.
  virtual bool Write(THandle file, const void* data, uint32_t count, TFailure& failure) = 0;
  // Reads at most count bytes from offset of a file open for reading, counting from where
  // its first Read began, and leaves the place from which Read reads as it was; got
  // is 0 past the end. Fails, with the reason in failure, where the file cannot be
  // read at an offset (a pipe, a device, a host that offers no such read), and with 32
  // (ecSharingViolation) when a regular file is no longer as it was when it was opened.
  virtual bool ReadAt(THandle file, uint64_t offset, void* buffer, uint32_t count, uint32_t& got,
                      TFailure& failure) = 0;
  // True when ReadAt can read file, open for reading, again at an offset, so that a
  // long line need not be held: a disk file on a host that offers the read. False for a
  // pipe or a device, and for Windows' standard input, whose place the read would move
  // under a caller that shares it.
  virtual bool CanReadAt(THandle file) = 0;
  // Ends file, open for writing, size bytes from its start and moves the place where it is
  // written there, as SetFilePointerEx (from the start) and SetEndOfFile do: the next
  // Write writes at that place. False, with the reason in failure, where it cannot;
  // the file may then be left as it was or cut. A file system may say yes and cut nothing:
  // SizeOf tells.
  virtual bool CutBackTo(THandle file, uint64_t size, TFailure& failure) = 0;
  // The size of file as its file system now tells it (not from a cache of the host's).
  // False, with the reason in failure, where it cannot tell.
  virtual bool SizeOf(THandle file, uint64_t& size, TFailure& failure) = 0;
  // True when file, open for writing, may be cut back by CutBackTo: a regular file
  // that this run made or emptied itself, by its name, and holds by its lock, so that every
  // byte in it is this run's. False for a standard stream or any descriptor that another
  // process may share, a file appended to, one whose file system keeps no locks, a pipe or
  // a device: nothing is ever cut there.
  virtual bool CanCutBack(THandle file) = 0;
  // Closes file; the handle is gone even when this reports a failure.
  virtual bool Close(THandle file, TFailure& failure) = 0;
  // ftUnknown also where the host cannot tell.
  virtual TFileType KindOf(THandle file) = 0;
  // The bytes that a text channel moves in one Read or Write: the engine's blocks, far more
  // than the channel's own 128, as a system call for every 128 bytes would cost more than
  // the conversion.
  virtual uint32_t ChannelCapacity() = 0;
  // The host's own words, in the user's language, for failure, in UTF-8 (on Windows,
  // FormatMessageW's). Empty when the failure was not the host's own (a rule of this program
  // or the channel: no hostError), or the host has no words for it.
  virtual AnsiText DescribeError(const TFailure& failure) = 0;

  // --- Narrowing ---

  // Converts count UTF-16 units to Windows-1251 into dest, whose capacity is given in
  // bytes, as Windows' WideCharToMultiByte(1251, 0) does: one byte per unit, a surrogate
  // pair's two units and unpaired ones included; a best-fit substitute or '?' for a unit
  // outside the code page. Gives the number of bytes written; 0 means nothing usable was
  // produced (also when the result does not fit), with the reason, where the host has one,
  // in failure. No terminator is written. Asked once, for every unit, before the output is
  // touched (recode/unit_map.h).
  virtual int32_t NarrowUnits(const char16_t* units, int32_t count, char* dest, int32_t capacity,
                              TFailure& failure) = 0;
  // Converts count bytes of Windows-1251 to UTF-16 into units, whose capacity is given in
  // units, as Windows' MultiByteToWideChar(1251, 0) does: one unit per byte, 98 giving
  // U+0098. Gives the number of units written; 0 means nothing usable was produced, with the
  // reason, where the host has one, in failure.
  virtual int32_t WidenBytes(const char* bytes, int32_t count, char16_t* units, int32_t capacity,
                             TFailure& failure) = 0;
};

// The platform in use: the host's, unless a test has put another in its place.
TPlatform& Platform();
// Puts replacement in use (null restores the host's) and gives the one it replaces.
TPlatform* ReplacePlatform(TPlatform* replacement);

// Defined by the host's source.
TPlatform& HostPlatform();
// Hands the host what the process was started with, before anything else runs.
void StartHost(int argc, char** argv);

}  // namespace platform
