// vandrel: the platform services on Windows, each one the Win32 call it is named after.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/codepage_1251.h"
#include "platform/platform.h"

namespace platform {

namespace {

// Always code page 1251, whatever the host's ANSI code page: the output declares
// windows-1251, and a non-1251 host must not give bytes that contradict it.
constexpr UINT OutputCodePage = 1251;

HANDLE ToHandle(THandle handle) {
  return reinterpret_cast<HANDLE>(handle);
}
THandle FromHandle(HANDLE handle) {
  return reinterpret_cast<THandle>(handle);
}

FILETIME ToFileTime(TFileTime time) {
  const auto bits = static_cast<uint64_t>(time);
  FILETIME result;
  result.dwLowDateTime = static_cast<DWORD>(bits & 0xFFFFFFFFu);
  result.dwHighDateTime = static_cast<DWORD>(bits >> 32);
  return result;
}

TFileTime FromFileTime(const FILETIME& time) {
  return static_cast<TFileTime>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                                time.dwLowDateTime);
}

class TWindowsPlatform final : public TPlatform {
 public:
  const char* GetCommandLineA() override { return ::GetCommandLineA(); }

  // The raw command line is always there; the driver splits it by the Windows rules.
  std::vector<AnsiText> GetArgumentWords() override { return {}; }

  const char* CharNextA(const char* p) override { return ::CharNextA(p); }

  uint32_t GetModuleFileNameA(char* buffer, uint32_t capacity) override {
    return ::GetModuleFileNameA(nullptr, buffer, capacity);
  }

  void MessageBoxA(const char* text, const char* caption, uint32_t style) override {
    // The answer is only which button was pressed, and there is one.
    ::MessageBoxA(nullptr, text, caption, style);
  }

  void ExitProcess(uint32_t status) override { ::ExitProcess(status); }

  // A program of the graphical subsystem has no console to answer --help on.
  THandle GetStdOutputHandle() override { return InvalidHandle; }

  THandle FindFirstFileA(const char* path, TFindData& data) override {
    WIN32_FIND_DATAA found;
    const HANDLE search = ::FindFirstFileA(path, &found);
    if (search == INVALID_HANDLE_VALUE) return InvalidHandle;
    data.attributes = found.dwFileAttributes;
    data.lastWriteTime = FromFileTime(found.ftLastWriteTime);
    return FromHandle(search);
  }

  void FindClose(THandle search) override { ::FindClose(ToHandle(search)); }

  bool FileTimeToLocalFileTime(TFileTime utc, TFileTime& local) override {
    const FILETIME from = ToFileTime(utc);
    FILETIME to;
    if (!::FileTimeToLocalFileTime(&from, &to)) return false;
    local = FromFileTime(to);
    return true;
  }

  bool FileTimeToDosDateTime(TFileTime time) override {
    const FILETIME from = ToFileTime(time);
    WORD date;
    WORD clock;
    return ::FileTimeToDosDateTime(&from, &date, &clock) != FALSE;
  }

  THandle CreateFileA(const char* path, TFileAccess access) override {
    const bool writing = access == acWriteAlways;
    const HANDLE file =
        ::CreateFileA(path, writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ, nullptr,
                      writing ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? InvalidHandle : FromHandle(file);
  }

  bool ReadFile(THandle file, void* buffer, uint32_t count, uint32_t& got) override {
    DWORD read = 0;
    const BOOL ok = ::ReadFile(ToHandle(file), buffer, count, &read, nullptr);
    got = read;
    return ok != FALSE;
  }

  // No other party can write the file while the share mode holds it: the bytes read are
  // the file's.
  bool ConfirmDataEnd(THandle /*file*/) override { return true; }

  bool WriteFile(THandle file, const void* data, uint32_t count) override {
    // A pipe or a device may take fewer bytes than it was given; the rest is offered
    // again, so that no byte is lost behind a reported success.
    const char* next = static_cast<const char*>(data);
    while (count > 0) {
      DWORD written = 0;
      if (!::WriteFile(ToHandle(file), next, count, &written, nullptr)) return false;
      if (written == 0) {
        // Success without progress would loop for ever.
        ::SetLastError(ERROR_WRITE_FAULT);
        return false;
      }
      next += written;
      count -= written;
    }
    return true;
  }

  bool CloseHandle(THandle file) override { return ::CloseHandle(ToHandle(file)) != FALSE; }

  TFileType GetFileType(THandle file) override {
    return static_cast<TFileType>(::GetFileType(ToHandle(file)));
  }

  int32_t GetLastError() override { return static_cast<int32_t>(::GetLastError()); }

  // The box shows the code and its text as they are, in the program's own Windows-1251.
  AnsiText DescribeError(int32_t /*code*/) override { return {}; }

  int32_t WideCharToMultiByte(const char16_t* units, int32_t count, char* dest,
                              int32_t capacity) override {
    if (count <= 0) return 0;
    const int32_t written =
        ::WideCharToMultiByte(OutputCodePage, 0, reinterpret_cast<const wchar_t*>(units), count,
                              dest, capacity, nullptr, nullptr);
    // Code page 1251 gives one byte per unit, surrogates included, so byte i came from
    // unit i. Anything else is no result this side can check.
    if (written != count) return 0;
    for (int32_t i = 0; i < count; ++i)
      dest[i] = static_cast<char>(GuardMarkup(units[i], static_cast<unsigned char>(dest[i])));
    return written;
  }
};

TWindowsPlatform& Host() {
  static TWindowsPlatform host;
  return host;
}

}  // namespace

TPlatform& HostPlatform() {
  return Host();
}

// Windows hands everything over through GetCommandLineA and GetModuleFileNameA.
void StartHost(int /*argc*/, char** /*argv*/) {}

}  // namespace platform
