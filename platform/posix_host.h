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

// Why a call failed, carried back with the failure itself: the code the seam reports, the
// errno that gave it (0 for a refusal of this source's own), and the rule that refused.
struct TFailure {
  int32_t code = 0;  // 0: no failure
  int error = 0;
  TRefusal refusal = rfNone;
};

// The failure that errno `error` tells.
TFailure FailureOf(int error);
// A failure of this source's own making: no errno, perhaps a rule of its own.
inline TFailure Refusal(int32_t code, TRefusal refusal = rfNone) {
  return {code, 0, refusal};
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
  int32_t NarrowUnits(const char16_t* units, int32_t count, char* dest, int32_t capacity) override;
  int32_t WidenBytes(const char* bytes, int32_t count, char16_t* units, int32_t capacity) override;

  // --- posix_files.cpp ---
  bool LookUp(const char* path, TEntry& entry) override;
  THandle OpenInput(const char* path) override { return Open(path, false); }
  THandle CreateOutput(const char* path) override { return Open(path, true); }
  bool Read(THandle file, void* buffer, uint32_t count, uint32_t& got) override;
  bool ConfirmDataEnd(THandle file) override;
  bool Write(THandle file, const void* data, uint32_t count) override;
  bool ReadAt(THandle file, uint64_t offset, void* buffer, uint32_t count, uint32_t& got) override;
  bool CanReadAt(THandle file) override;
  bool CutBackTo(THandle file, uint64_t size) override;
  bool SizeOf(THandle file, uint64_t& size) override;
  bool CanCutBack(THandle file) override;
  bool Close(THandle file) override;
  TFileType KindOf(THandle file) override;
  uint32_t ChannelCapacity() override;
  int32_t LastError() override;
  AnsiText DescribeError(int32_t code) override;
  TRefusal RefusalOf(int32_t code) override;

 private:
  // The seam reports a failure through LastError, DescribeError and RefusalOf, the
  // calls it has on Windows: the failure a call returned is kept whole for them, here only.
  bool Report(const TFailure& failure) {
    last_ = failure;
    return false;
  }
  THandle ReportOpen(const TFailure& failure) {
    last_ = failure;
    return InvalidHandle;
  }

  // Sets the user's locale once, if Start asked for it, before the host's words are made.
  void UseUsersLocale();

  THandle Open(const char* path, bool writing);
  int OpenMissingOutput(const char* path, int flags, bool& made, TFailure& failure);
  // What EndCheck is given where no read gave the end of the data.
  static constexpr off_t NoEnd = -1;
  TFailure EndCheck(const TOpenFile& held, off_t end) const;
  TFailure ReadsCheck(const TOpenFile& held, off_t at) const;

  int argumentCount_ = 0;
  char** arguments_ = nullptr;
  bool wantsUsersLocale_ = false;
  TFailure last_;
  TShareTable shared_;
};

TPosixPlatform& Host();

}  // namespace platform
