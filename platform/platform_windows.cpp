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

#include "platform/device_names.h"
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

// The windowless program's own messages are Windows-1251 text, whatever the host's ANSI
// code page; the console program's are UTF-8, as a command's.
constexpr UINT MessageCodePage = 1251;

// The program's kind, from the subsystem its linker wrote into its own header: one source
// makes both programs, vandrelc.exe for the console and vandrel.exe for none.
TProgramKind KindOfThisProgram() {
  const auto* image = reinterpret_cast<const BYTE*>(::GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
  return headers->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI ? pkConsole
                                                                          : pkWindowless;
}

// A text shown or written as wide units: room for the longest command line Windows hands
// over and the longest message around it, its control units escaped. Fixed, so that telling
// the user allocates nothing.
class TWideText {
 public:
  static constexpr size_t Capacity = 4 * 32768 + 1024;

  void Clear() { used_ = 0; }
  // Appends count bytes of the program's own Windows-1251 text; false when they do not fit.
  bool AppendWindows1251(const char* text, size_t count) {
    if (count == 0) return true;
    if (count > Room()) return false;
    const int units = ::MultiByteToWideChar(MessageCodePage, 0, text, static_cast<int>(count),
                                            units_ + used_, static_cast<int>(Room()));
    if (units <= 0) return false;
    used_ += static_cast<size_t>(units);
    return true;
  }
  // Appends UTF-8: a command word, a reason, or the console program's own text. False when
  // the bytes do not decode or do not fit.
  bool AppendUtf8(const char* text, size_t count) {
    size_t units = 0;
    if (!DecodeUtf8(std::string_view(text, count), reinterpret_cast<char16_t*>(units_ + used_),
                    Room(), units))
      return false;
    used_ += units;
    return true;
  }
  bool AppendUnit(wchar_t unit) {
    if (Room() == 0) return false;
    units_[used_++] = unit;
    return true;
  }
  // Writes every control unit from `from` on as its C escape (\n, \x1B), as a line of a
  // command shows it: a line stays one line. False when the escapes do not fit.
  bool EscapeFrom(size_t from) {
    static const char Hex[] = "0123456789ABCDEF";
    static const char Named[] = "abtnvfr";  // the escapes of 7 to 13
    auto named = [](wchar_t unit) { return unit >= 7 && unit <= 13; };
    size_t added = 0;
    for (size_t i = from; i < used_; ++i)
      if (units_[i] < 0x20 || units_[i] == 0x7F) added += named(units_[i]) ? 1 : 3;
    if (added > Room()) return false;
    // From the end backwards, so that each unit moves only once.
    size_t to = used_ + added;
    for (size_t i = used_; i-- > from;) {
      const wchar_t unit = units_[i];
      if (unit >= 0x20 && unit != 0x7F) {
        units_[--to] = unit;
      } else if (named(unit)) {
        units_[--to] = static_cast<wchar_t>(Named[unit - 7]);
        units_[--to] = L'\\';
      } else {
        units_[--to] = static_cast<wchar_t>(Hex[unit & 0xF]);
        units_[--to] = static_cast<wchar_t>(Hex[unit >> 4]);
        units_[--to] = L'x';
        units_[--to] = L'\\';
      }
    }
    used_ += added;
    return true;
  }
  wchar_t* Units() {
    units_[used_] = 0;
    return units_;
  }
  size_t Size() const { return used_; }

 private:
  size_t Room() const { return Capacity - 1 - used_; }

  wchar_t units_[Capacity];
  size_t used_ = 0;
};

TWideText WideText;

// The UTF-8 of count wide units.
std::string Utf8Of(const wchar_t* wide, size_t count) {
  const auto* units = reinterpret_cast<const char16_t*>(wide);
  std::string bytes(Utf8Length(units, count), '\0');
  EncodeUtf8(units, count, &bytes[0]);
  return bytes;
}

// The failure that Windows' code `error` tells; a failed call that left no code is a
// general failure, with no words of the system's.
TFailure FailureOf(DWORD error) {
  if (error == ERROR_SUCCESS) return {ecGenFailure, rfNone, 0};
  return {static_cast<int32_t>(error), rfNone, static_cast<int32_t>(error)};
}

// The failure of the Win32 call that just failed, taken before any other call can set the
// thread's code anew.
TFailure LastFailure() {
  return FailureOf(::GetLastError());
}

// Hands why back to the caller: false, or for an open InvalidHandle.
bool Report(TFailure& failure, const TFailure& why) {
  failure = why;
  return false;
}
THandle ReportOpen(TFailure& failure, const TFailure& why) {
  failure = why;
  return InvalidHandle;
}

// A path of the driver's, UTF-8, as the wide text Windows' file services take. False, with
// ERROR_INVALID_NAME, for bytes that no name gives; the driver's words always convert.
bool WidePath(const char* path, std::wstring& wide, TFailure& failure) {
  const std::string_view bytes(path);
  wide.assign(bytes.size() + 1, L'\0');
  size_t units = 0;
  if (!DecodeUtf8(bytes, reinterpret_cast<char16_t*>(&wide[0]), bytes.size(), units))
    return Report(failure, FailureOf(ERROR_INVALID_NAME));
  wide.resize(units);
  return true;
}

class TWindowsPlatform final : public TPlatform {
 public:
  // Windows' own line, UTF-16, as UTF-8: its ANSI form would give '?' or a best-fit
  // look-alike for what the code page lacks, naming another file (résumé.xml as
  // resume.xml) or splitting the words otherwise (a fullwidth quote as '"').
  const char* CommandLine() override {
    if (!commandLineMade_) {
      const wchar_t* line = ::GetCommandLineW();
      commandLine_ = Utf8Of(line, std::wcslen(line));
      commandLineMade_ = true;
    }
    return commandLine_.c_str();
  }

  // The raw command line is always there; the driver splits it by the Windows rules.
  std::vector<AnsiText> ArgumentWords() override { return {}; }

  uint32_t ProgramPath(char* buffer, uint32_t capacity) override {
    wchar_t wide[MAX_PATH + 1];
    const DWORD units = ::GetModuleFileNameW(nullptr, wide, MAX_PATH + 1);
    if (units == 0) return 0;
    const std::string bytes = Utf8Of(wide, units);
    const size_t count = bytes.size() < capacity ? bytes.size() : capacity;
    std::memcpy(buffer, bytes.data(), count);
    return static_cast<uint32_t>(count);
  }

  TProgramKind ProgramKind() override { return kind_; }

  void WriteReport(const char* text, size_t wordStart, size_t wordLength, const char* reason,
                   const char* caption) override {
    const THandle error = StandardError();
    if (error == InvalidHandle) return;
    WideText.Clear();
    bool made = WideText.AppendUtf8(caption, std::strlen(caption)) &&
                WideText.AppendUtf8(": ", 2) && AppendText(text, wordStart, wordLength);
    if (made && *reason != 0)
      made = WideText.AppendUtf8(" (", 2) && WideText.AppendUtf8(reason, std::strlen(reason)) &&
             WideText.AppendUnit(L')');
    if (made && WideText.EscapeFrom(0) && WideText.AppendUnit(L'\r') &&
        WideText.AppendUnit(L'\n')) {
      WriteWide(ToHandle(error), WideText.Units(), WideText.Size());
      return;
    }
    // A text that does not convert is still written, as its bytes stand.
    const HANDLE handle = ToHandle(error);
    WriteBytes(handle, caption, static_cast<uint32_t>(std::strlen(caption)));
    WriteBytes(handle, ": ", 2);
    WriteBytes(handle, text, static_cast<uint32_t>(std::strlen(text)));
    if (*reason != 0) {
      WriteBytes(handle, " (", 2);
      WriteBytes(handle, reason, static_cast<uint32_t>(std::strlen(reason)));
      WriteBytes(handle, ")", 1);
    }
    WriteBytes(handle, "\r\n", 2);
  }

  void ShowBox(const char* text, size_t wordStart, size_t wordLength, const char* reason,
               const char* caption, uint32_t style) override {
    if (kind_ != pkWindowless) return;
    // Through the wide call, each part from its own encoding: the messages Windows-1251, the
    // word and the reason UTF-8. The ANSI box would show them as the host's code page reads
    // them. The answer is only which button was pressed, and there is one.
    wchar_t wideCaption[16];
    const int captionUnits =
        ::MultiByteToWideChar(MessageCodePage, 0, caption, -1, wideCaption, 16);
    WideText.Clear();
    bool made = captionUnits > 0 && AppendText(text, wordStart, wordLength);
    if (made && *reason != 0)
      made = WideText.AppendUnit(L'\n') && WideText.AppendUtf8(reason, std::strlen(reason));
    if (made) {
      ::MessageBoxW(nullptr, WideText.Units(), wideCaption, style);
      return;
    }
    // A text that does not convert is still shown, as its bytes stand.
    ::MessageBoxA(nullptr, text, caption, style);
  }

  // A station that cannot be asked is taken as visible, as the program always took it.
  bool WindowStationVisible() override {
    USEROBJECTFLAGS flags = {};
    const HWINSTA station = ::GetProcessWindowStation();
    if (station == nullptr ||
        !::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr))
      return true;
    return (flags.dwFlags & WSF_VISIBLE) != 0;
  }

  // Likewise a session that cannot be told is taken as a user's.
  uint32_t SessionId() override {
    DWORD session = 0;
    return ::ProcessIdToSessionId(::GetCurrentProcessId(), &session) ? session : 1;
  }

  void Exit(uint32_t status) override { ::ExitProcess(status); }

  // The console program's; the windowless one answers in a box.
  THandle StandardOutput() override {
    return kind_ == pkConsole ? StandardHandle(STD_OUTPUT_HANDLE) : InvalidHandle;
  }

  // The windowless program writes only to a standard error that a file or a pipe took
  // (`2>>log.txt`): a GUI program may be handed a console's, or none.
  THandle StandardError() override {
    const THandle error = StandardHandle(STD_ERROR_HANDLE);
    if (kind_ == pkConsole || error == InvalidHandle) return error;
    const DWORD type = ::GetFileType(ToHandle(error));
    return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE ? error : InvalidHandle;
  }

  bool LookUp(const char* path, TEntry& entry, TFailure& failure) override {
    // Present, to be refused or taken by OpenInput or CreateOutput: the console program's standard
    // input, and a device, which is no file that is missing.
    if (IsStandardStream(path) || IsDeviceName(path)) {
      entry.folder = false;
      return true;
    }
    std::wstring wide;
    if (!WidePath(path, wide, failure)) return false;
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW(wide.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return Report(failure, LastFailure());
    entry.folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    ::FindClose(search);
    return true;
  }

  THandle OpenInput(const char* path, TFailure& failure) override {
    return Open(path, false, failure);
  }
  THandle CreateOutput(const char* path, TFailure& failure) override {
    return Open(path, true, failure);
  }

  bool Read(THandle file, void* buffer, uint32_t count, uint32_t& got, TFailure& failure) override {
    DWORD read = 0;
    const BOOL ok = ::ReadFile(ToHandle(file), buffer, count, &read, nullptr);
    got = read;
    return ok != FALSE || Report(failure, LastFailure());
  }

  // No other party can write the file while the share mode holds it: the bytes read are
  // the file's.
  bool ConfirmDataEnd(THandle /*file*/, TFailure& /*failure*/) override { return true; }

  bool Write(THandle file, const void* data, uint32_t count, TFailure& failure) override {
    const bool written = IsStandardText(file)
                             ? WriteText(ToHandle(file), static_cast<const char*>(data), count)
                             : WriteBytes(ToHandle(file), data, count);
    return written || Report(failure, LastFailure());
  }

  // A pipe or a device may take fewer bytes than it was given; the rest is offered again, so
  // that no byte is lost behind a reported success. False with the thread's code set.
  static bool WriteBytes(HANDLE file, const void* data, uint32_t count) {
    const char* next = static_cast<const char*>(data);
    while (count > 0) {
      DWORD written = 0;
      if (!::WriteFile(file, next, count, &written, nullptr)) return false;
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
  // pointer is put back, so that Read goes on where it was.
  bool ReadAt(THandle file, uint64_t offset, void* buffer, uint32_t count, uint32_t& got,
              TFailure& failure) override {
    got = 0;
    const HANDLE handle = ToHandle(file);
    LARGE_INTEGER none{};
    LARGE_INTEGER place{};
    if (!::SetFilePointerEx(handle, none, &place, FILE_CURRENT))
      return Report(failure, LastFailure());
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    const BOOL ok = ::ReadFile(handle, buffer, count, &read, &at);
    const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    if (!::SetFilePointerEx(handle, place, nullptr, FILE_BEGIN))
      return Report(failure, LastFailure());
    // Past the end a read with an offset fails with ERROR_HANDLE_EOF: that is no data.
    if (!ok && error != ERROR_HANDLE_EOF) return Report(failure, FailureOf(error));
    got = ok ? read : 0;
    return true;
  }

  // A disk file that the program opened by its name, from its start; standard input may
  // begin anywhere in its file, and is held as a pipe's lines are.
  bool CanReadAt(THandle file) override {
    const HANDLE handle = ToHandle(file);
    return handle != ::GetStdHandle(STD_INPUT_HANDLE) && ::GetFileType(handle) == FILE_TYPE_DISK;
  }

  bool CutBackTo(THandle file, uint64_t size, TFailure& failure) override {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    return (::SetFilePointerEx(ToHandle(file), at, nullptr, FILE_BEGIN) != FALSE &&
            ::SetEndOfFile(ToHandle(file)) != FALSE) ||
           Report(failure, LastFailure());
  }

  bool SizeOf(THandle file, uint64_t& size, TFailure& failure) override {
    LARGE_INTEGER got;
    if (::GetFileSizeEx(ToHandle(file), &got) == FALSE) return Report(failure, LastFailure());
    size = static_cast<uint64_t>(got.QuadPart);
    return true;
  }

  // Only a file the program created or emptied by its name, which its share mode keeps
  // from other writers; standard output may be a file that others write too (>> in cmd).
  bool CanCutBack(THandle file) override {
    const HANDLE handle = ToHandle(file);
    return handle != ::GetStdHandle(STD_OUTPUT_HANDLE) && ::GetFileType(handle) == FILE_TYPE_DISK;
  }

  bool Close(THandle file, TFailure& failure) override {
    return ::CloseHandle(ToHandle(file)) != FALSE || Report(failure, LastFailure());
  }

  TFileType KindOf(THandle file) override {
    return static_cast<TFileType>(::GetFileType(ToHandle(file)));
  }

  // Blocks of 128 KiB, as on POSIX hosts: a call for every 128 bytes would cost more than
  // converting them.
  uint32_t ChannelCapacity() override { return 128 * 1024; }

  // The system's own words, in the user's language, without the line end and full stop that
  // close them: a reason stands in parentheses or on a line of its own.
  AnsiText DescribeError(const TFailure& failure) override {
    if (failure.hostError == 0) return {};
    wchar_t words[512];
    DWORD units =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                         static_cast<DWORD>(failure.hostError), 0, words, 512, nullptr);
    while (units > 0 && (words[units - 1] == L'\r' || words[units - 1] == L'\n' ||
                         words[units - 1] == L' ' || words[units - 1] == L'.'))
      --units;
    return Utf8Of(words, units);
  }

  int32_t NarrowUnits(const char16_t* units, int32_t count, char* dest, int32_t capacity,
                      TFailure& failure) override {
    if (count <= 0) return 0;
    const int32_t written =
        ::WideCharToMultiByte(OutputCodePage, 0, reinterpret_cast<const wchar_t*>(units), count,
                              dest, capacity, nullptr, nullptr);
    // Code page 1251 gives one byte per unit, surrogates included, so byte i came from
    // unit i. Anything else is no result this side can check.
    if (written != count) {
      failure = written == 0 ? LastFailure() : FailureOf(ERROR_SUCCESS);
      return 0;
    }
    return written;
  }

  int32_t WidenBytes(const char* bytes, int32_t count, char16_t* units, int32_t capacity,
                     TFailure& failure) override {
    if (count <= 0) return 0;
    const int32_t written = ::MultiByteToWideChar(OutputCodePage, 0, bytes, count,
                                                  reinterpret_cast<wchar_t*>(units), capacity);
    if (written != count) {
      failure = written == 0 ? LastFailure() : FailureOf(ERROR_SUCCESS);
      return 0;
    }
    return written;
  }

 private:
  // Opens path for reading or for writing, as OpenInput and CreateOutput state.
  THandle Open(const char* path, bool writing, TFailure& failure) {
    // The console program's "-" is its standard stream where it stands, as a command's: a
    // file that `>>` named is appended to.
    if (IsStandardStream(path)) {
      const THandle standard = StandardHandle(writing ? STD_OUTPUT_HANDLE : STD_INPUT_HANDLE);
      HANDLE copy = nullptr;
      if (standard == InvalidHandle) return ReportOpen(failure, FailureOf(ERROR_INVALID_HANDLE));
      if (!::DuplicateHandle(::GetCurrentProcess(), ToHandle(standard), ::GetCurrentProcess(),
                             &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return ReportOpen(failure, LastFailure());
      return FromHandle(copy);
    }
    // A device is never opened: reading one may wait for ever, and a write to NUL would end
    // the run with status 0 and nothing on disk.
    if (IsDeviceName(path)) return ReportOpen(failure, DeviceRefusal);
    std::wstring wide;
    if (!WidePath(path, wide, failure)) return InvalidHandle;
    // The path's length is CreateFileW's to judge, and its code the one reported.
    const HANDLE file = ::CreateFileW(
        wide.c_str(), writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ, nullptr,
        writing ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ReportOpen(failure, LastFailure());
    // What a name the rule missed still opened as a device, a pipe or a console.
    if (::GetFileType(file) != FILE_TYPE_DISK) {
      ::CloseHandle(file);
      return ReportOpen(failure, DeviceRefusal);
    }
    return FromHandle(file);
  }

  // The handle of a standard stream, or InvalidHandle where the process has none.
  static THandle StandardHandle(DWORD which) {
    const HANDLE handle = ::GetStdHandle(which);
    return handle == nullptr || handle == INVALID_HANDLE_VALUE ? InvalidHandle : FromHandle(handle);
  }

  // "-" names a standard stream in the console program alone: elsewhere it is a file name.
  bool IsStandardStream(const char* path) const {
    return kind_ == pkConsole && path[0] == '-' && path[1] == 0;
  }

  // The handles of StandardOutput and StandardError, which take the program's own
  // text; "-" is a copy of its own, which takes the output's bytes as they are.
  static bool IsStandardText(THandle file) {
    return file != InvalidHandle &&
           (file == StandardHandle(STD_OUTPUT_HANDLE) || file == StandardHandle(STD_ERROR_HANDLE));
  }

  // Windows itself refuses what the other rules stand for on other hosts; the device rule is
  // this source's own, told in the program's words.
  static constexpr TFailure DeviceRefusal = {ERROR_ACCESS_DENIED, rfDevice, 0};

  // The program's text to a console as Unicode, so that Russian reads right on any console
  // code page; to a file or a pipe as UTF-8, each LF as CR LF, as Windows' text files end
  // their lines. Taken a line at a time through the fixed wide text.
  static bool WriteText(HANDLE handle, const char* text, uint32_t count) {
    while (count > 0) {
      uint32_t line = 0;
      while (line < count && text[line] != '\n' && line < 8192) ++line;
      // A long piece ends before a character's first byte, never inside one.
      while (line < count && text[line] != '\n' && line > 0 &&
             (static_cast<unsigned char>(text[line]) & 0xC0) == 0x80)
        --line;
      const bool ended = line < count && text[line] == '\n';
      WideText.Clear();
      if ((line == 0 && !ended) || !WideText.AppendUtf8(text, line))
        return WriteBytes(handle, text, count);
      if (ended) {
        WideText.AppendUnit(L'\r');
        WideText.AppendUnit(L'\n');
      }
      if (!WriteWide(handle, WideText.Units(), WideText.Size())) return false;
      text += line + ended;
      count -= line + ended;
    }
    return true;
  }

  static bool WriteWide(HANDLE handle, const wchar_t* units, size_t count) {
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode)) {
      while (count > 0) {
        DWORD written = 0;
        if (!::WriteConsoleW(handle, units, static_cast<DWORD>(count), &written, nullptr) ||
            written == 0)
          return false;
        units += written;
        count -= written;
      }
      return true;
    }
    // Encoded a piece at a time into a fixed buffer, a surrogate pair never split.
    static char bytes[3 * 4096];
    while (count > 0) {
      size_t piece = count < 4096 ? count : 4096;
      if (piece < count && units[piece - 1] >= 0xD800 && units[piece - 1] <= 0xDBFF) --piece;
      const size_t made = EncodeUtf8(reinterpret_cast<const char16_t*>(units), piece, bytes);
      if (!WriteBytes(handle, bytes, static_cast<uint32_t>(made))) return false;
      units += piece;
      count -= piece;
    }
    return true;
  }

  // Appends text as ShowBox and WriteReport take it: the message in the program's
  // encoding around the word in UTF-8.
  bool AppendText(const char* text, size_t wordStart, size_t wordLength) {
    const size_t length = std::strlen(text);
    if (wordStart > length) wordStart = length;
    if (wordLength > length - wordStart) wordLength = length - wordStart;
    const size_t after = wordStart + wordLength;
    auto message = [this](const char* part, size_t count) {
      return kind_ == pkConsole ? WideText.AppendUtf8(part, count)
                                : WideText.AppendWindows1251(part, count);
    };
    return message(text, wordStart) && WideText.AppendUtf8(text + wordStart, wordLength) &&
           message(text + after, length - after);
  }

  const TProgramKind kind_ = KindOfThisProgram();
  std::string commandLine_;  // made once, on the first call
  bool commandLineMade_ = false;
};

TWindowsPlatform& Host() {
  static TWindowsPlatform host;
  return host;
}

}  // namespace

TPlatform& HostPlatform() {
  return Host();
}

// Windows hands everything over through GetCommandLineW and GetModuleFileNameW.
void StartHost(int /*argc*/, char** /*argv*/) {}

}  // namespace platform
