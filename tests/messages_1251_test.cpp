// vandrel: the Windows build's messages are the Windows-1251 form of the UTF-8 ones.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "driver/messages.h"

namespace {

// The Windows-1251 form of a UTF-8 text, by the C library's converter: a route of its own,
// apart from the program's table.
std::string ToWindows1251(std::string_view utf8) {
  iconv_t converter = iconv_open("CP1251", "UTF-8");
  EXPECT_NE(converter, reinterpret_cast<iconv_t>(-1));
  std::string in(utf8);
  std::string out(in.size(), '\0');
  char* from = &in[0];
  char* to = &out[0];
  size_t fromLeft = in.size();
  size_t toLeft = out.size();
  EXPECT_NE(iconv(converter, &from, &fromLeft, &to, &toLeft), static_cast<size_t>(-1));
  iconv_close(converter);
  out.resize(out.size() - toLeft);
  return out;
}

TEST(Windows1251Messages, AreTheUtf8MessagesInWindows1251WithTheCountedLengths) {
  struct TRow {
    std::string_view windows;
    std::string_view utf8;
    size_t length;  // 0: not counted
    const char* reason;
  };
  // The POSIX usage names the command as it is typed there, and its help; Windows names the
  // program file, which has no help to show.
  std::string usage(Utf8Messages.usage);
  usage.replace(usage.find("vandrel"), 7, "vandrel.exe");
  usage.erase(usage.find(" (справка: vandrel --help)"));
  const TRow rows[] = {
      {Windows1251Messages.usage, usage, 0, "usage"},
      {Windows1251Messages.notFound, Utf8Messages.notFound, 16, "not found"},
      {Windows1251Messages.cannotRead, Utf8Messages.cannotRead, 35, "cannot read"},
      {Windows1251Messages.cannotWrite, Utf8Messages.cannotWrite, 35, "cannot write"},
      {Windows1251Messages.notUtf8, Utf8Messages.notUtf8, 27, "not UTF-8"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.reason);
    EXPECT_EQ(std::string(row.windows), ToWindows1251(row.utf8));
    if (row.length != 0) {
      EXPECT_EQ(row.windows.size(), row.length);
      EXPECT_EQ(row.windows.back(), ' ') << "the word follows a blank";
    }
  }
  // The console program's are the POSIX host's, but for the file it names.
  std::string consoleUsage(Utf8Messages.usage);
  for (size_t at = consoleUsage.find("vandrel "); at != std::string::npos;
       at = consoleUsage.find("vandrel ", at))
    at = consoleUsage.replace(at, 7, "vandrelc.exe").find(' ', at);
  EXPECT_EQ(ConsoleMessages.usage, consoleUsage);
  // The box's help is ASCII: its bytes read the same in Windows-1251.
  for (const char c : WindowlessHelp) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << c;
}

}  // namespace
