// vandrel: the platform services on Windows, each one the Win32 call it is named after.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/codepage_1251.h"
#include "platform/platform.h"
#include "platform/wide_text.h"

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

// The program's own messages are Windows-1251 text, whatever the host's ANSI code page.
constexpr UINT MessageCodePage = 1251;

// The wide text of a box: room for the longest command line Windows hands over and the
// longest message around it. Fixed, so that showing a box allocates nothing.
constexpr int BoxTextUnits = 32768 + 1024;
wchar_t BoxText[BoxTextUnits];

// Appends count bytes of the program's own Windows-1251 text to BoxText at used; false when
// they do not convert or do not fit.
bool AppendMessage(const char* text, size_t count, int& used) {
  if (count == 0) return true;
  if (count > static_cast<size_t>(BoxTextUnits - 1 - used)) return false;
  const int units = ::MultiByteToWideChar(MessageCodePage, 0, text, static_cast<int>(count),
                                          BoxText + used, BoxTextUnits - 1 - used);
  if (units <= 0) return false;
  used += units;
  return true;
}

// Appends a command word, UTF-8, to BoxText at used: the path as the user typed it.
bool AppendWord(const char* text, size_t count, int& used) {
  size_t units = 0;
  if (!DecodeUtf8(std::string_view(text, count), reinterpret_cast<char16_t*>(BoxText + used),
                  static_cast<size_t>(BoxTextUnits - 1 - used), units))
    return false;
  used += static_cast<int>(units);
  return true;
}

// The UTF-8 of count wide units.
std::string Utf8Of(const wchar_t* wide, size_t count) {
  const auto* units = reinterpret_cast<const char16_t*>(wide);
  std::string bytes(Utf8Length(units, count), '\0');
  EncodeUtf8(units, count, &bytes[0]);
  return bytes;
}

// A path of the driver's, UTF-8, as the wide text Windows' file services take. False, with
// ERROR_INVALID_NAME, for bytes that no name gives; the driver's words always convert.
bool WidePath(const char* path, std::wstring& wide) {
  const std::string_view bytes(path);
  wide.assign(bytes.size() + 1, L'\0');
  size_t units = 0;
  if (!DecodeUtf8(bytes, reinterpret_cast<char16_t*>(&wide[0]), bytes.size(), units)) {
    ::SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  wide.resize(units);
  return true;
}

class TWindowsPlatform final : public TPlatform {
 public:
  // Windows' own line, UTF-16, as UTF-8: its ANSI form would give '?' or a best-fit
  // look-alike for what the code page lacks, naming another file (résumé.xml as
  // resume.xml) or splitting the words otherwise (a fullwidth quote as '"').
  const char* GetCommandLineA() override {
    if (!commandLineMade_) {
      const wchar_t* line = ::GetCommandLineW();
      commandLine_ = Utf8Of(line, std::wcslen(line));
      commandLineMade_ = true;
    }
    return commandLine_.c_str();
  }

  // The raw command line is always there; the driver splits it by the Windows rules.
  std::vector<AnsiText> GetArgumentWords() override { return {}; }

  void ShowMessageBox(const char* text, size_t wordStart, size_t wordLength, const char* caption,
                      uint32_t style) override {
    // Through the wide call, each part from its own encoding: the messages Windows-1251, the
    // word UTF-8. The ANSI box would show either as the host's code page reads it. The
    // answer is only which button was pressed, and there is one.
    const size_t length = std::strlen(text);
    if (wordStart > length) wordStart = length;
    if (wordLength > length - wordStart) wordLength = length - wordStart;
    int used = 0;
    wchar_t wideCaption[16];
    const int captionUnits =
        ::MultiByteToWideChar(MessageCodePage, 0, caption, -1, wideCaption, 16);
    if (captionUnits > 0 && AppendMessage(text, wordStart, used) &&
        AppendWord(text + wordStart, wordLength, used) &&
        AppendMessage(text + wordStart + wordLength, length - wordStart - wordLength, used)) {
      BoxText[used] = 0;
      ::MessageBoxW(nullptr, BoxText, wideCaption, style);
      return;
    }
    // A text that does not convert is still shown, as its bytes stand.
    ::MessageBoxA(nullptr, text, caption, style);
  }

  void ExitProcess(uint32_t status) override { ::ExitProcess(status); }

  // A program of the graphical subsystem has no console to answer --help on.
  THandle GetStdOutputHandle() override { return InvalidHandle; }

  // Lines emptied are told by the exit status alone: a box would stop a batch run.
  THandle GetStdErrorHandle() override { return InvalidHandle; }

  THandle FindFirstFileA(const char* path, TFindData& data) override {
    std::wstring wide;
    if (!WidePath(path, wide)) return InvalidHandle;
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW(wide.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return InvalidHandle;
    data.attributes = found.dwFileAttributes;
    return FromHandle(search);
  }

  void FindClose(THandle search) override { ::FindClose(ToHandle(search)); }

  THandle CreateFileA(const char* path, TFileAccess access) override {
    const bool writing = access == acWriteAlways;
    std::wstring wide;
    if (!WidePath(path, wide)) return InvalidHandle;
    // The path's length is CreateFileW's to judge, and its code the one reported.
    const HANDLE file = ::CreateFileW(
        wide.c_str(), writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ, nullptr,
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

  // A read with an offset moves a synchronous handle's file pointer to where it ends: the
  // pointer is put back, so that ReadFile goes on where it was.
  bool ReadFileAt(THandle file, uint64_t offset, void* buffer, uint32_t count,
                  uint32_t& got) override {
    got = 0;
    const HANDLE handle = ToHandle(file);
    LARGE_INTEGER none{};
    LARGE_INTEGER place{};
    if (!::SetFilePointerEx(handle, none, &place, FILE_CURRENT)) return false;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    const BOOL ok = ::ReadFile(handle, buffer, count, &read, &at);
    const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    if (!::SetFilePointerEx(handle, place, nullptr, FILE_BEGIN)) return false;
    // Past the end a read with an offset fails with ERROR_HANDLE_EOF: that is no data.
    if (!ok && error != ERROR_HANDLE_EOF) {
      ::SetLastError(error);
      return false;
    }
    got = ok ? read : 0;
    return true;
  }

  // A disk file that the program opened by its name, from its start; standard input may
  // begin anywhere in its file, and is held as a pipe's lines are.
  bool CanReadFileAt(THandle file) override {
    const HANDLE handle = ToHandle(file);
    return handle != ::GetStdHandle(STD_INPUT_HANDLE) && ::GetFileType(handle) == FILE_TYPE_DISK;
  }

  bool SetEndOfFileAt(THandle file, uint64_t size) override {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    return ::SetFilePointerEx(ToHandle(file), at, nullptr, FILE_BEGIN) != FALSE &&
           ::SetEndOfFile(ToHandle(file)) != FALSE;
  }

  bool GetFileSize(THandle file, uint64_t& size) override {
    LARGE_INTEGER got;
    if (::GetFileSizeEx(ToHandle(file), &got) == FALSE) return false;
    size = static_cast<uint64_t>(got.QuadPart);
    return true;
  }

  // Only a file the program created or emptied by its name, which its share mode keeps
  // from other writers; standard output may be a file that others write too (>> in cmd).
  bool CanSetEndOfFile(THandle file) override {
    const HANDLE handle = ToHandle(file);
    return handle != ::GetStdHandle(STD_OUTPUT_HANDLE) &&
           ::GetFileType(handle) == FILE_TYPE_DISK;
  }

  bool CloseHandle(THandle file) override { return ::CloseHandle(ToHandle(file)) != FALSE; }

  TFileType GetFileType(THandle file) override {
    return static_cast<TFileType>(::GetFileType(ToHandle(file)));
  }

  // Blocks of 128 KiB, as on POSIX hosts: a call for every 128 bytes would cost more than
  // converting them.
  uint32_t ChannelCapacity() override { return 128 * 1024; }

  int32_t GetLastError() override { return static_cast<int32_t>(::GetLastError()); }

  // The box shows the code and its text as they are, in the program's own Windows-1251.
  AnsiText DescribeError(int32_t /*code*/) override { return {}; }

  // Windows itself refuses what the rules stand for on other hosts.
  TRefusal RefusalOf(int32_t /*code*/) override { return rfNone; }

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

  int32_t MultiByteToWideChar(const char* bytes, int32_t count, char16_t* units,
                              int32_t capacity) override {
    if (count <= 0) return 0;
    const int32_t written = ::MultiByteToWideChar(OutputCodePage, 0, bytes, count,
                                                  reinterpret_cast<wchar_t*>(units), capacity);
    return written == count ? written : 0;
  }

  TLineWay LineWay() override { return lwStreamed; }

  // Windows' own conversion of every unit, asked once: code page 1251 narrows each unit to
  // one byte by itself (a surrogate pair to its two units' bytes), so a table of its answers
  // is its narrowing. Null, with the reason in GetLastError, where the call fails.
  const unsigned char* NarrowingTable() override {
    if (!tableMade_) {
      std::vector<char16_t> units(UnitCount);
      for (size_t unit = 0; unit < UnitCount; ++unit) units[unit] = static_cast<char16_t>(unit);
      table_.resize(UnitCount);
      if (WideCharToMultiByte(units.data(), static_cast<int32_t>(UnitCount),
                              reinterpret_cast<char*>(table_.data()),
                              static_cast<int32_t>(UnitCount)) != static_cast<int32_t>(UnitCount))
        return nullptr;
      tableMade_ = true;
    }
    return table_.data();
  }

 private:
  static constexpr size_t UnitCount = 0x10000;
  std::string commandLine_;  // made once, on the first call
  bool commandLineMade_ = false;
  std::vector<unsigned char> table_;
  bool tableMade_ = false;
};

TWindowsPlatform& Host() {
  static TWindowsPlatform host;
  return host;
}

}  // namespace

TPlatform& HostPlatform() {
  return Host();
}

// Windows hands everything over through GetCommandLineW.
void StartHost(int /*argc*/, char** /*argv*/) {}

}  // namespace platform
