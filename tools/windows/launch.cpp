// vandrel: test launcher; runs a program with the exact command line read from a file.
//
//   vandrel_launch PROGRAM LINE-FILE
//
// The bytes of LINE-FILE, unchanged, become the command line of PROGRAM (a tab, quotes and
// blanks included). Waits for it and ends with its exit status; 200 when it cannot start.
//
//   vandrel_launch --wide PROGRAM LINE-FILE
//
// The same, with LINE-FILE read as UTF-8 and handed over as the wide command line, so that
// it may hold characters that the host's code page lacks.
//
//   vandrel_launch --own-station PROGRAM LINE-FILE
//
// The same, from a window station that it makes and enters first (a new station is not
// visible, as a service's is not), PROGRAM started on a desktop there. Prints
// "station visible=0" or "=1" as Windows reports it; ends with 202 when it cannot make or
// enter one.
//
//   vandrel_launch --acp
//
// Prints the host's ANSI code page, so that a test knows which host it runs on.
//
//   vandrel_launch --version-info PROGRAM
//
// Prints the version resource of PROGRAM as Windows reads it (Explorer's properties):
// "fixed=A.B.C.D", then "NAME=VALUE" for each string of its US English table, in UTF-8.
// Ends with 201 when PROGRAM has none.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr int NoVersionInfo = 201;
constexpr int NoOwnStation = 202;

// Makes a window station and a desktop on it, and enters the station; gives the desktop's
// name as CreateProcess takes it, or null.
const wchar_t* EnterOwnStation() {
  static const wchar_t Desktop[] = L"vandrel-hidden\\desktop";
  HWINSTA station = CreateWindowStationW(L"vandrel-hidden", 0, WINSTA_ALL_ACCESS, nullptr);
  if (station == nullptr || !SetProcessWindowStation(station)) return nullptr;
  if (CreateDesktopW(L"desktop", nullptr, nullptr, 0, GENERIC_ALL, nullptr) == nullptr)
    return nullptr;
  USEROBJECTFLAGS flags = {};
  GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr);
  std::printf("station visible=%d\n", (flags.dwFlags & WSF_VISIBLE) != 0 ? 1 : 0);
  std::fflush(stdout);
  return Desktop;
}

std::string Utf8Of(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], size, nullptr, nullptr);
  return out;
}

int PrintVersionInfo(const char* program) {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeA(program, &handle);
  if (size == 0) return NoVersionInfo;
  std::string data(size, '\0');
  if (!GetFileVersionInfoA(program, 0, size, &data[0])) return NoVersionInfo;
  void* value = nullptr;
  UINT length = 0;
  if (VerQueryValueW(data.data(), L"\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    std::printf("fixed=%lu.%lu.%lu.%lu\n",
                static_cast<unsigned long>(HIWORD(fixed->dwFileVersionMS)),
                static_cast<unsigned long>(LOWORD(fixed->dwFileVersionMS)),
                static_cast<unsigned long>(HIWORD(fixed->dwFileVersionLS)),
                static_cast<unsigned long>(LOWORD(fixed->dwFileVersionLS)));
  }
  for (const wchar_t* name : {L"ProductName", L"ProductVersion", L"FileVersion", L"FileDescription",
                              L"LegalCopyright", L"CompanyName", L"OriginalFilename"}) {
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (VerQueryValueW(data.data(), path.c_str(), &value, &length) && length > 0)
      std::printf("%s=%s\n", Utf8Of(name).c_str(),
                  Utf8Of(static_cast<const wchar_t*>(value)).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int CannotStart = 200;
  if (argc == 2 && std::string(argv[1]) == "--acp") {
    std::printf("%u\n", GetACP());
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--version-info") return PrintVersionInfo(argv[2]);
  const bool wide = argc == 4 && std::string(argv[1]) == "--wide";
  const bool ownStation = argc == 4 && std::string(argv[1]) == "--own-station";
  if (argc != 3 && !wide && !ownStation) {
    std::fprintf(stderr, "usage: vandrel_launch [--wide | --own-station] PROGRAM LINE-FILE\n");
    return CannotStart;
  }
  const bool flagged = wide || ownStation;
  const char* program = argv[flagged ? 2 : 1];
  const char* lineFile = argv[flagged ? 3 : 2];
  std::ifstream file(lineFile, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "vandrel_launch: cannot read %s\n", lineFile);
    return CannotStart;
  }
  std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

  PROCESS_INFORMATION process = {};
  BOOL started;
  if (wide) {
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, line.data(),
                                          static_cast<int>(line.size()), nullptr, 0);
    std::wstring wideLine(units > 0 ? units : 0, L'\0');
    if (units > 0)
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, line.data(), static_cast<int>(line.size()),
                          &wideLine[0], units);
    const int programUnits = MultiByteToWideChar(CP_UTF8, 0, program, -1, nullptr, 0);
    std::wstring wideProgram(programUnits > 0 ? programUnits : 1, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, program, -1, &wideProgram[0], programUnits);
    wideLine.push_back(L'\0');
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    started = CreateProcessW(wideProgram.c_str(), &wideLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &process);
  } else if (ownStation) {
    const wchar_t* desktop = EnterOwnStation();
    if (desktop == nullptr) {
      std::fprintf(stderr, "vandrel_launch: no window station of its own (error %lu)\n",
                   static_cast<unsigned long>(GetLastError()));
      return NoOwnStation;
    }
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    std::string desktopName(desktop, desktop + wcslen(desktop));
    startup.lpDesktop = &desktopName[0];
    started = CreateProcessA(program, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &process);
  } else {
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    started = CreateProcessA(program, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &process);
  }
  if (!started) {
    std::fprintf(stderr, "vandrel_launch: cannot start %s (error %lu)\n", program,
                 static_cast<unsigned long>(GetLastError()));
    return CannotStart;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = CannotStart;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
