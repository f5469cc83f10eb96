// vandrel: test launcher; runs a program with the exact command line read from a file.
//
//   vandrel_launch PROGRAM LINE-FILE
//
// The bytes of LINE-FILE, unchanged, become the command line of PROGRAM (a tab, quotes and
// blanks included). Waits for it and ends with its exit status; 200 when it cannot start.
//
//   vandrel_launch --acp
//
// Prints the host's ANSI code page, so that a test knows which host it runs on.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  constexpr int CannotStart = 200;
  if (argc == 2 && std::string(argv[1]) == "--acp") {
    std::printf("%u\n", GetACP());
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: vandrel_launch PROGRAM LINE-FILE\n");
    return CannotStart;
  }
  std::ifstream file(argv[2], std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "vandrel_launch: cannot read %s\n", argv[2]);
    return CannotStart;
  }
  std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(argv[1], &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    std::fprintf(stderr, "vandrel_launch: cannot start %s (error %lu)\n", argv[1],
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
