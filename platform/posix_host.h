// vandrel: the platform services on Linux and other POSIX hosts, shared by their two
// sources: posix_process.cpp (start-up, the standard descriptors, the report line) and
// posix_files.cpp (files, their identities, the share mode).
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>

#include "platform/platform.h"
#include "platform/share_table.h"

namespace platform {

// The failure that errno `error` tells; its hostError is the errno.
TFailure FailureOf(int error);
// A failure of this source's own making: no errno, perhaps a rule of its own.
inline TFailure Refusal(int32_t code, TRefusal refusal = rfNone) {
  return {code, refusal, 0};
}

// How many times in a row a call is run again when a signal interrupts it: a signal now
// and then is no failure, a file system that answers every call so is one.
constexpr int MostInterruptions = 1000;

// Runs the system call `call` again while a signal interrupts it (-1 with EINTR), at most
// MostInterruptions times in a row: a FIFO's open waits for its other end, a read for its
// data. Then -1 with EINTR stands, the system's reason.
template <typename TCall>
auto Retried(TCall call) -> decltype(call()) {
  decltype(call()) result;
  int interrupted = 0;
  do result = call();
  while (result == -1 && errno == EINTR && ++interrupted < MostInterruptions);
  return result;
}

// Writes all count bytes; false with errno set on failure.
bool WriteAll(int fd, const char* data, size_t count);

class TPosixPlatform final : public TPlatform {
 public:
  // --- posix_process.cpp ---
  void Start(int argc, char** argv);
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
  int32_t NarrowUnits(const char16_t* units, int32_t count, char* dest, int32_t capacity,
                      TFailure& failure) override;
  int32_t WidenBytes(const char* bytes, int32_t count, char16_t* units, int32_t capacity,
                     TFailure& failure) override;

  // --- posix_files.cpp ---
  bool LookUp(const char* path, TEntry& entry, TFailure& failure) override;
  THandle OpenInput(const char* path, TFailure& failure) override {
    return Open(path, false, failure);
  }
  THandle CreateOutput(const char* path, TFailure& failure) override {
    return Open(path, true, failure);
  }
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

 private:
  // Hands why back to the caller: false, or for an open InvalidHandle.
  static bool Report(TFailure& failure, const TFailure& why) {
    failure = why;
    return false;
  }
  static THandle ReportOpen(TFailure& failure, const TFailure& why) {
    failure = why;
    return InvalidHandle;
  }

  // Sets the user's locale once, if Start asked for it, before the host's words are made.
  void UseUsersLocale();

  THandle Open(const char* path, bool writing, TFailure& failure);
  int OpenMissingOutput(const char* path, int flags, bool& made, TFailure& failure);
  // What EndCheck is given where no read gave the end of the data.
  static constexpr off_t NoEnd = -1;
  TFailure EndCheck(const TOpenFile& held, off_t end) const;
  TFailure ReadsCheck(const TOpenFile& held, off_t at) const;

  int argumentCount_ = 0;
  char** arguments_ = nullptr;
  bool wantsUsersLocale_ = false;
  TShareTable shared_;
};

TPosixPlatform& Host();

}  // namespace platform
