// vandrel: the program's own messages and the fixed texts of the conversion.
#pragma once

#include <cstdint>
#include <string_view>

// The four messages in each narrow encoding the program is built for. The three that a
// command word follows end in a blank.
struct TMessageSet {
  std::string_view usage;
  std::string_view notFound;
  std::string_view cannotRead;
  std::string_view cannotWrite;
};

// POSIX hosts: paths, command words and messages are UTF-8.
inline constexpr TMessageSet Utf8Messages = {
    "Вызов: vandrel file1.xml file2.xml",
    "Файл не найден: ",
    "Не удается открыть на чтение файл: ",
    "Не удается открыть на запись файл: ",
};

// Windows: the ANSI message box shows Windows-1251 bytes.
inline constexpr TMessageSet Windows1251Messages = {
    "\xC2\xFB\xE7\xEE\xE2: vandrel.exe file1.xml file2.xml",
    "\xD4\xE0\xE9\xEB \xED\xE5 \xED\xE0\xE9\xE4\xE5\xED: ",
    "\xCD\xE5 \xF3\xE4\xE0\xE5\xF2\xF1\xFF \xEE\xF2\xEA\xF0\xFB\xF2\xFC \xED\xE0 "
    "\xF7\xF2\xE5\xED\xE8\xE5 \xF4\xE0\xE9\xEB: ",
    "\xCD\xE5 \xF3\xE4\xE0\xE5\xF2\xF1\xFF \xEE\xF2\xEA\xF0\xFB\xF2\xFC \xED\xE0 "
    "\xE7\xE0\xEF\xE8\xF1\xFC \xF4\xE0\xE9\xEB: ",
};

#if defined(VANDREL_WINDOWS_1251_MESSAGES)
inline constexpr const TMessageSet& HostMessages = Windows1251Messages;
#else
inline constexpr const TMessageSet& HostMessages = Utf8Messages;
#endif

inline constexpr std::string_view UsageMessage = HostMessages.usage;
inline constexpr std::string_view NotFoundMessage = HostMessages.notFound;
inline constexpr std::string_view CannotReadMessage = HostMessages.cannotRead;
inline constexpr std::string_view CannotWriteMessage = HostMessages.cannotWrite;

// The answers to a command line of one word on a host whose program has a standard output.
inline constexpr std::string_view HelpText =
    "Usage: vandrel INPUT OUTPUT\n"
    "Rewrite the UTF-8 XML file INPUT as Windows-1251 text with CR LF line ends in OUTPUT.\n"
    "Line 1 loses a byte-order mark, and its XML declaration comes to name windows-1251.\n"
    "OUTPUT is created, or emptied, once INPUT is open; INPUT is never changed.\n"
    "\n"
    "Exit status:\n"
    "  0  the whole input was converted\n"
    "  1  a failure, told in one line \"vdrl: MESSAGE\" on standard error\n"
    "  2  the whole input was converted, but a line that was not UTF-8 came out empty\n"
    "\n"
    "vandrel --help (or -h) shows this text, vandrel --version the version.\n"
    "See vandrel(1) for the rules and every message.\n";
inline constexpr std::string_view HelpWord = "--help";
inline constexpr std::string_view ShortHelpWord = "-h";
inline constexpr std::string_view VersionWord = "--version";
inline constexpr std::string_view VersionText = "vandrel " VANDREL_VERSION "\n";

inline constexpr char ReportCaption[] = "vdrl";
inline constexpr uint32_t ReportStyle = 0x10;  // stop icon, one OK button, application-modal

inline constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
inline constexpr std::string_view SearchedDeclaration = "encoding=\"UTF-8\"";
inline constexpr std::string_view ReplacementDeclaration = "encoding=\"windows-1251\"";
