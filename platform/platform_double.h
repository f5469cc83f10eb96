// vandrel: a platform for tests: files in memory, every call recorded, any call failable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/share_table.h"

namespace platform {

// One call as the double saw it.
struct TRecordedCall {
  std::string name;      // the service's name, e.g. "Read"
  THandle handle = 0;    // the handle it was given, where it takes one
  uint32_t count = 0;    // the bytes or units it was asked to move, where it moves any
  AnsiText data;         // the path, the text or the bytes it was given, where it takes any
  int32_t capacity = 0;  // the room it was given to write into, where it writes
  uint64_t offset = 0;   // where it reads, where it takes an offset
  bool failed = false;   // whether the double made it fail
};

// The handles of the standard output and error, below those OpenInput and CreateOutput give (from
// 100).
constexpr THandle StdOutputHandle = 1;
constexpr THandle StdErrorHandle = 2;

// A file of the double. A directory has no content and cannot be opened.
struct TFakeFile {
  AnsiText content;
  TFileType type = ftDisk;
  bool directory = false;
  bool readOnly = false;
  // What ReadAt finds instead of content: a file changed behind the host's back, in a
  // way its change check cannot see.
  std::optional<AnsiText> contentReadAgain;
  // How the host would know the file, for the share mode among the program's own handles:
  // unset, a file of its own (one path, one file); set, the same identity under two paths
  // makes them one file, or the rules of the POSIX host make them one (a mirror, an image).
  std::optional<TFileIdentity> identity;
};

class TPlatformDouble final : public TPlatform {
 public:
  TPlatformDouble();
  ~TPlatformDouble() override;  // puts the previous platform back

  // --- What a test sets up ---
  std::map<AnsiText, TFakeFile> files;
  // The raw command line; when unset, argumentWords stand for argv[1..].
  std::optional<AnsiText> commandLine;
  std::vector<AnsiText> argumentWords;
  AnsiText moduleFileName = "/opt/vandrel/vandrel";
  // The most bytes one Read delivers, as a pipe might.
  uint32_t readLimit = UINT32_MAX;
  // What ChannelCapacity gives: the Windows design's 128 unless a test asks for another.
  uint32_t channelCapacity = 128;
  // Whether CanReadAt says yes for a disk file, as POSIX hosts do.
  bool readsAtOffset = true;
  // Whether CanCutBack says yes for a disk file open for writing: one that the run
  // made or emptied by its name and locked, as the POSIX host says.
  bool cutsBack = true;
  // Whether CutBackTo cuts: false stands for a file system that says yes and keeps
  // every byte.
  bool cutHolds = true;
  // Whether the program has a standard output and a standard error, as on POSIX hosts.
  bool hasStandardOutput = true;
  bool hasStandardError = true;
  // The kind of program it plays, and what the windowless one finds of its desktop: a
  // visible window station in session 1, where a user sits.
  TProgramKind programKind = pkCommand;
  bool windowStationVisible = true;
  uint32_t sessionId = 1;
  // Units that the host narrows to other bytes than the Windows-1251 table's, and bytes that
  // it widens to other units: a host with a code page of its own.
  std::map<char16_t, char> narrowedAs;
  std::map<char, char16_t> widenedAs;
  // The host's words for a code, given by DescribeError for a failure with it.
  std::map<int32_t, AnsiText> errorDescriptions;
  // The host's rule for a code, carried by each failure with it.
  std::map<int32_t, TRefusal> refusals;

  // Makes the occurrence-th call (from 1) of service fail with code.
  void FailCall(const std::string& service, int occurrence, int32_t code);
  // Makes the index-th call (from 0) of any service fail with code.
  void FailCallAt(size_t index, int32_t code);

  // --- What a test reads back ---
  std::vector<TRecordedCall> calls;
  // Every report line's text, in order, as the line shows it: "text (reason)".
  std::vector<AnsiText> messages;
  std::vector<AnsiText> messageWords;  // the command word each of them holds, or empty
  // Every box's text, as the box shows it: the reason on a line of its own, and its style.
  std::vector<AnsiText> boxes;
  std::vector<uint32_t> boxStyles;
  std::vector<AnsiText> boxWords;  // the command word or path each of them holds, or empty
  AnsiText standardOutput;         // every byte written to StandardOutput
  AnsiText standardError;          // every byte written to StandardError
  std::optional<uint32_t> exitStatus;
  // The names of the recorded calls, in order.
  std::vector<std::string> CallNames() const;
  // The recorded calls of service.
  std::vector<TRecordedCall> CallsOf(const std::string& service) const;
  size_t OpenHandleCount() const { return handles_.size(); }

  // --- TPlatform ---
  const char* CommandLine() override;
  std::vector<AnsiText> ArgumentWords() override;
  uint32_t ProgramPath(char* buffer, uint32_t capacity) override;
  TProgramKind ProgramKind() override;
  void WriteReport(const char* text, size_t wordStart, size_t wordLength, const char* reason,
                   const char* caption) override;
  void ShowBox(const char* text, size_t wordStart, size_t wordLength, const char* reason,
               const char* caption, uint32_t style) override;
  bool WindowStationVisible() override;
  uint32_t SessionId() override;
  void Exit(uint32_t status) override;
  THandle StandardOutput() override;
  THandle StandardError() override;
  bool LookUp(const char* path, TEntry& entry, TFailure& failure) override;
  THandle OpenInput(const char* path, TFailure& failure) override;
  THandle CreateOutput(const char* path, TFailure& failure) override;
  bool Read(THandle file, void* buffer, uint32_t count, uint32_t& got, TFailure& failure) override;
  bool ConfirmDataEnd(THandle file, TFailure& failure) override;
  bool Write(THandle file, const void* data, uint32_t count, TFailure& failure) override;
  bool ReadAt(THandle file, uint64_t offset, void* buffer, uint32_t count, uint32_t& got,
              TFailure& failure) override;
  bool CanReadAt(THandle file) override;
  bool CutBackTo(THandle file, uint64_t size, TFailure& failure) override;
  bool SizeOf(THandle file, uint64_t& size, TFailure& failure) override;
  bool CanCutBack(THandle file) override;
  bool Close(THandle file, TFailure& failure) override;
  TFileType KindOf(THandle file) override;
  uint32_t ChannelCapacity() override;
  AnsiText DescribeError(const TFailure& failure) override;
  int32_t NarrowUnits(const char16_t* units, int32_t count, char* dest, int32_t capacity,
                      TFailure& failure) override;
  int32_t WidenBytes(const char* bytes, int32_t count, char16_t* units, int32_t capacity,
                     TFailure& failure) override;

 private:
  struct TOpenHandle {
    AnsiText path;
    bool writing = false;
    size_t position = 0;
  };

  THandle Open(const char* path, bool writing, TFailure& failure);
  // Records the call; gives the code it must fail with, or 0.
  int32_t Record(const std::string& name, THandle handle = 0, uint32_t count = 0,
                 AnsiText data = AnsiText());
  // Hands back a failure with code, its rule and words as the test set them: false.
  bool Fail(TFailure& failure, int32_t code) const;

  std::map<std::pair<std::string, int>, int32_t> failByOccurrence_;
  std::map<size_t, int32_t> failByIndex_;
  std::map<std::string, int> occurrences_;
  std::map<THandle, TOpenHandle> handles_;
  THandle nextHandle_ = 100;
  // The share mode among the handles, by the POSIX host's table and rules.
  TShareTable shared_;
  std::map<AnsiText, uint64_t> inodes_;  // the inode numbers given to files without identity
  TPlatform* previous_ = nullptr;
};

}  // namespace platform
