// vandrel: the program's own messages and the fixed texts of the conversion.
#pragma once

#include <cstdint>
#include <string_view>

// The messages of each program, in its message encoding. Those that a command word follows
// end in a blank.
struct TMessageSet {
  std::string_view usage;
  std::string_view notFound;
  std::string_view cannotRead;
  std::string_view cannotWrite;
  std::string_view notUtf8;  // the input's line 1 shows that it is not UTF-8
  // The reason for a path longer than a channel holds, UTF-8 (as every reason is).
  std::string_view pathTooLong;
  // The answer to --help, and whether the path of the readme beside the program follows it
  // (then the answer ends with the words before it).
  std::string_view help;
  bool namesReadme;
  // Whether a note shows a character itself after its code point. Every program's notes
  // are UTF-8, its words too, so the character reads wherever they do (a console shows it
  // as its font holds it); the code point alone is there for one that would not.
  bool showsCharacters;
};

// The answers to --help. Each says what a user must know first; the manual or the readme
// holds the rest.
inline constexpr std::string_view CommandHelp =
    "Usage: vandrel [--xml] INPUT OUTPUT\n"
    "Rewrite the UTF-8 XML file INPUT in OUTPUT as Windows-1251 with CR LF line ends.\n"
    "Line 1 loses a byte-order mark; its XML declaration comes to name windows-1251.\n"
    "OUTPUT is created, or emptied, once INPUT is open; INPUT is never changed.\n"
    "INPUT - reads standard input, OUTPUT - writes standard output; ./- is a file.\n"
    "\n"
    "A character that Windows-1251 lacks becomes Windows' look-alike or '?', and a\n"
    "line on standard error names INPUT, how many were replaced and the first, by\n"
    "its code point and line; it points to --xml only where --xml keeps them all.\n"
    "A CR with no LF after it is dropped, and told of the same way.\n"
    "\n"
    "  --xml  take INPUT as one XML document and lose nothing: a character that\n"
    "         Windows-1251 lacks is written as a reference (&#8381;), a decomposed\n"
    "         й or ё is composed, and line 1 gains an XML declaration if it has none;\n"
    "         in CDATA the section is split around it; in a name, comment or\n"
    "         instruction no reference can stand: status 2, and a note says where;\n"
    "         a CR with no LF after it ends a line, as XML reads it, and line 1's\n"
    "         declaration is read over the lines it takes\n"
    "  --     ends the options (for a path that begins with -)\n"
    "Options come before the paths; two words are always the two paths.\n"
    "\n"
    "Exit status:\n"
    "  0  the whole input was converted (replaced characters are told, as above)\n"
    "  1  a failure, told in one line \"vdrl: MESSAGE (REASON)\" on standard error;\n"
    "     an input whose line 1 shows it is not UTF-8 (a UTF-16 or UTF-32 mark,\n"
    "     a byte 0, another encoding declared) is refused before OUTPUT is touched\n"
    "  2  converted to the end, but text of INPUT is missing from OUTPUT: lines\n"
    "     that were not UTF-8 came out empty, data after a byte 26 (Ctrl-Z) were\n"
    "     not converted, or (--xml) a character stood where no reference can;\n"
    "     one line on standard error tells which\n"
    "A line on standard error also tells when OUTPUT opens with markup but declares\n"
    "no encoding (XML parsers would read it as UTF-8); --xml adds the declaration.\n"
    "\n"
    "vandrel --help (or -h) shows this text, vandrel --version the version.\n"
    "See vandrel(1) (man vandrel) for the rules and every message.\n";

inline constexpr std::string_view ConsoleHelp =
    "Usage: vandrelc.exe [--xml] INPUT OUTPUT\n"
    "Rewrite the UTF-8 XML file INPUT in OUTPUT as Windows-1251 with CR LF line ends.\n"
    "Line 1 loses a byte-order mark; its XML declaration comes to name windows-1251.\n"
    "OUTPUT is created, or emptied, once INPUT is open; INPUT is never changed.\n"
    "INPUT - reads standard input, OUTPUT - writes standard output; .\\- is a file.\n"
    "\n"
    "  --xml  lose nothing: a character that Windows-1251 lacks is written as a\n"
    "         reference (&#8381;), and line 1 gains an XML declaration if it has none;\n"
    "         in a name, comment or instruction none can stand: status 2; a CR with\n"
    "         no LF after it ends a line, as XML reads it\n"
    "  --     ends the options (for a path that begins with -)\n"
    "\n"
    "Exit status (errorlevel, $LASTEXITCODE):\n"
    "  0  the whole input was converted\n"
    "  1  a failure, told in one line \"vdrl: MESSAGE (REASON)\" on standard error\n"
    "  2  converted to the end, but text of INPUT is missing from OUTPUT (lines that\n"
    "     were not UTF-8 came out empty, or data after a Ctrl-Z); standard error tells\n"
    "Notes and failures go to standard error: to a console as Unicode, to a file or\n"
    "a pipe as UTF-8.\n"
    "\n"
    "The rules and every message: ";

// The windowless program's, in an information box: ASCII, which reads the same in the
// program's Windows-1251.
inline constexpr std::string_view WindowlessHelp =
    "Usage: vandrel.exe [--xml] INPUT OUTPUT\n"
    "Rewrites the UTF-8 XML file INPUT in OUTPUT as Windows-1251 with CR LF line ends. "
    "OUTPUT is created, or emptied, once INPUT is open; INPUT is never changed.\n"
    "\n"
    "--xml: lose nothing: a character that Windows-1251 lacks is written as a reference "
    "(&#8381;), and line 1 gains an XML declaration if it has none; in a name, comment or "
    "instruction none can stand: status 2. A CR with no LF after it ends a line, as XML "
    "reads it.\n"
    "\n"
    "Exit status:\n"
    "0  the whole input was converted\n"
    "1  a failure, shown in a box (and written to a redirected standard error)\n"
    "2  converted to the end, but text of INPUT is missing from OUTPUT\n"
    "\n"
    "For scripts, vandrelc.exe beside this program writes to the console instead of "
    "showing boxes.\n"
    "The rules and every message: ";

// POSIX hosts: paths, command words and messages are UTF-8; a command names --help.
inline constexpr TMessageSet Utf8Messages = {
    "Вызов: vandrel file1.xml file2.xml (справка: vandrel --help)",
    "Файл не найден: ",
    "Не удается открыть на чтение файл: ",
    "Не удается открыть на запись файл: ",
    "Файл не в кодировке UTF-8: ",
    "путь длиннее 4095 байт",
    CommandHelp,
    false,
    true,
};

// The Windows console program: the POSIX host's messages, naming its own file.
inline constexpr TMessageSet ConsoleMessages = {
    "Вызов: vandrelc.exe file1.xml file2.xml (справка: vandrelc.exe --help)",
    Utf8Messages.notFound,
    Utf8Messages.cannotRead,
    Utf8Messages.cannotWrite,
    Utf8Messages.notUtf8,
    "путь длиннее 259 символов",
    ConsoleHelp,
    true,
    true,
};

// The windowless Windows program: the box shows Windows-1251 text.
inline constexpr TMessageSet Windows1251Messages = {
    "\xC2\xFB\xE7\xEE\xE2: vandrel.exe file1.xml file2.xml",
    "\xD4\xE0\xE9\xEB \xED\xE5 \xED\xE0\xE9\xE4\xE5\xED: ",
    "\xCD\xE5 \xF3\xE4\xE0\xE5\xF2\xF1\xFF \xEE\xF2\xEA\xF0\xFB\xF2\xFC \xED\xE0 "
    "\xF7\xF2\xE5\xED\xE8\xE5 \xF4\xE0\xE9\xEB: ",
    "\xCD\xE5 \xF3\xE4\xE0\xE5\xF2\xF1\xFF \xEE\xF2\xEA\xF0\xFB\xF2\xFC \xED\xE0 "
    "\xE7\xE0\xEF\xE8\xF1\xFC \xF4\xE0\xE9\xEB: ",
    "\xD4\xE0\xE9\xEB \xED\xE5 \xE2 \xEA\xEE\xE4\xE8\xF0\xEE\xE2\xEA\xE5 UTF-8: ",
    ConsoleMessages.pathTooLong,
    WindowlessHelp,
    true,
    true,
};

// The program's own reasons, in UTF-8: a line shows them in parentheses after the message,
// a box on a line of their own below it.
namespace Reasons {
inline constexpr std::string_view Utf16LeMark = "метка порядка байтов UTF-16LE";
inline constexpr std::string_view Utf16BeMark = "метка порядка байтов UTF-16BE";
inline constexpr std::string_view Utf32LeMark = "метка порядка байтов UTF-32LE";
inline constexpr std::string_view Utf32BeMark = "метка порядка байтов UTF-32BE";
inline constexpr std::string_view NulByte = "нулевой байт в строке 1";
inline constexpr std::string_view Declared = "объявлена кодировка ";  // the encoding follows
// A declared encoding that is no name of one, not to be shown as it stands.
inline constexpr std::string_view DeclaredOther = "объявлена другая кодировка";
// A path longer than the longest any POSIX host takes (LongestPathBytes), which the channel
// cannot hold; a shorter one too long for the system gets the system's own words.
inline constexpr std::string_view PathTooLong = Utf8Messages.pathTooLong;
inline constexpr std::string_view Folder = "это папка";
inline constexpr std::string_view ReadOnly = "файл только для чтения";
inline constexpr std::string_view LockedElsewhere = "файл заблокирован другим процессом";
// The output is the only file opened where the run holds one already: the input.
inline constexpr std::string_view HeldHere = "это тот же файл, что и входной";
inline constexpr std::string_view Changed = "файл изменился во время чтения";
// A standard input whose open another command shares and reads too.
inline constexpr std::string_view ReadElsewhere = "часть входного файла прочитал другой процесс";
// An existing output whose emptying the file system took and did not make.
inline constexpr std::string_view NotEmptied = "файл не очистился";
// A long line's bytes that the output was cut back to take away, and are still there: the
// file system said yes to the cut and made none, or the cut failed (after the host's words).
inline constexpr std::string_view NotCutBack =
    "выходной файл не укоротился, его последняя строка неполна";
inline constexpr std::string_view LastLineIncomplete = "последняя строка выходного файла неполна";
inline constexpr std::string_view Device = "это имя устройства, а не файла";
}  // namespace Reasons

// The note of a count of lines, or of bytes by their lines: one, the line's number and
// oneEnd; or the count, its form, first and the first's line. Russian counts take one of
// three forms: 1, 21, 31… строка; 2–4, 22–24… строки; 0, 5–20, 25–30… строк.
struct TLineCountNote {
  std::string_view one;
  std::string_view oneEnd;
  std::string_view formOne, formFew, formMany;
  std::string_view first;
};
// Where the program has a standard error, a run that emptied lines says so in one line: how
// many, and the first.
inline constexpr TLineCountNote EmptiedNote = {
    "строка ",
    " не в кодировке UTF-8 и записана пустой",
    " строка не в кодировке UTF-8 записана пустой",
    " строки не в кодировке UTF-8 записаны пустыми",
    " строк не в кодировке UTF-8 записаны пустыми",
    ", первая — строка ",
};

// Where the program has a standard error, a run that wrote characters without a form of
// their own in Windows-1251 says so in one line: how many, the first's code point (and the
// character, where the message set shows one) and its line. By default they are Windows'
// substitutes; with --xml only what XML cannot reference is counted. The count takes the
// forms above. The note of one: one, the code point, oneAfter, AtLine and its line, oneEnd;
// of more: the count, its form, first, the code point, AtLine and the line, manyEnd.
struct TCountNote {
  std::string_view one;
  std::string_view oneAfter;
  std::string_view oneEnd;
  std::string_view formOne, formFew, formMany;  // after the count
  std::string_view first;
  std::string_view manyEnd;
};
inline constexpr std::string_view AtLine = " в строке ";
inline constexpr TCountNote ReplacedNote = {
    "символ ",
    ", которого нет в Windows-1251, заменён",
    "",
    " символ, которого нет в Windows-1251, заменён",
    " символа, которых нет в Windows-1251, заменены",
    " символов, которых нет в Windows-1251, заменены",
    ", первый — ",
    "",
};
// After the note of replaced characters, what --xml would do with them: kept, where the
// input was read again as XML and each stood where a reference can; kept where they stand
// in text, where that is not known (a pipe, a larger input, a line that came out empty);
// nothing where --xml would replace one too.
namespace XmlHint {
inline constexpr std::string_view One = " (с --xml он сохранится ссылкой &#N;)";
inline constexpr std::string_view Many = " (с --xml они сохранятся ссылками &#N;)";
inline constexpr std::string_view OneWhere =
    " (с --xml он сохранится ссылкой &#N;, если стоит в тексте или значении атрибута)";
inline constexpr std::string_view ManyWhere =
    " (с --xml они сохранятся ссылками &#N;, если стоят в тексте или значениях атрибутов)";
}  // namespace XmlHint
// With --xml, characters where no reference can stand: the place follows the code point,
// after a blank, and AtLine the place. The text is missing: status 2.
inline constexpr TCountNote MisplacedNote = {
    "символ ",
    ", которого нет в Windows-1251, заменён",
    "",
    " символ, которого нет в Windows-1251, заменён там, где ссылка &#N; невозможна",
    " символа, которых нет в Windows-1251, заменены там, где ссылка &#N; невозможна",
    " символов, которых нет в Windows-1251, заменены там, где ссылка &#N; невозможна",
    ", первый — ",
    "",
};
// Where such a character stood, by TXmlPlace from xpElementName on.
inline constexpr std::string_view MisplacedPlaces[] = {
    "в имени элемента",
    "в имени атрибута",
    "в комментарии",
    "в инструкции обработки",
    "в объявлении XML",
    "в объявлении типа документа",
    "в системном или публичном идентификаторе",
    "в имени ссылки на сущность",
};
inline constexpr TCountNote UnreferableNote = {
    "символ ",
    ", недопустимый в XML (одиночный суррогат, U+FFFE или U+FFFF), заменён",
    "",
    " символ, недопустимый в XML, заменён",
    " символа, недопустимых в XML, заменены",
    " символов, недопустимых в XML, заменены",
    ", первый — ",
    " (одиночные суррогаты, U+FFFE, U+FFFF)",
};

// The options of a command line of three or more words, before its two paths.
inline constexpr std::string_view XmlOption = "--xml";
inline constexpr std::string_view EndOfOptions = "--";

// Where the program has a standard error, data that a byte 26 ended with more input after
// it are told of in one line: Before, the number of the input line that holds the 26, After.
namespace EndMarkNote {
inline constexpr std::string_view Before = "данные после байта 26 (Ctrl-Z) в строке ";
inline constexpr std::string_view After = " не преобразованы";
// Instead of After where a pipe or a device went on past the 26 with bytes that decide
// nothing, and was not read to its end.
inline constexpr std::string_view Unread = " прочитаны не до конца и не преобразованы";
}  // namespace EndMarkNote

// And, by default, the CRs that no LF followed, which were dropped: how many, and the line
// of the first. XML parsers read each as a line end, so the text they meet has changed.
inline constexpr TLineCountNote LoneCrNote = {
    "символ CR без LF удалён в строке ", "",
    " символ CR без LF удалён",          " символа CR без LF удалены",
    " символов CR без LF удалены",       ", первый — в строке ",
};

// And, by default, a line 1 that opens an XML declaration which does not close on it: the
// declaration stays as it was, and parsers read the output as it says, or as UTF-8.
inline constexpr std::string_view UnclosedDeclarationNote =
    "объявление XML в строке 1 не закрыто в ней и не переписано: парсеры прочтут выходной "
    "файл как UTF-8 (с --xml оно будет переписано)";

// And an output that opens with markup but declares no encoding, and holds bytes above 0x7F,
// which every XML parser then reads as UTF-8 and refuses.
inline constexpr std::string_view UndeclaredNote =
    "в выходном файле нет объявления кодировки windows-1251; с ключом --xml оно будет добавлено";

inline constexpr std::string_view HelpWord = "--help";
inline constexpr std::string_view ShortHelpWord = "-h";
inline constexpr std::string_view VersionWord = "--version";
inline constexpr std::string_view VersionText = "vandrel " VANDREL_VERSION "\n";

inline constexpr char ReportCaption[] = "vdrl";
inline constexpr uint32_t ReportStyle = 0x10;  // stop icon, one OK button, application-modal
inline constexpr uint32_t AnswerStyle = 0x40;  // information icon, one OK button
// Where the readme lies, beside the program's own file.
inline constexpr std::string_view ReadmeName = "readme.txt";

inline constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
inline constexpr std::string_view SearchedDeclaration = "encoding=\"UTF-8\"";
inline constexpr std::string_view ReplacementDeclaration = "encoding=\"windows-1251\"";
// With --xml, put before line 1's text where it opens with no declaration.
inline constexpr std::string_view AddedDeclaration =
    "<?xml version=\"1.0\" encoding=\"windows-1251\"?>";
