// vandrel: end-to-end tests: the built program on real files, each test in a fresh folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/temp_files.h"

namespace fs = std::filesystem;
using testing_files::ReadBytes;
using testing_files::TFolder;
using testing_files::WriteBytes;

namespace {

const fs::path Cases = VANDREL_CASES;

std::string CaseBytes(const std::string& name) {
  const fs::path path = Cases / name;
  if (!fs::exists(path)) ADD_FAILURE() << "missing case file " << path;
  return ReadBytes(path);
}

// What one run of the program gave.
struct TRunResult {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
  size_t sent = 0;  // the bytes of the input that went into the pipe
};

// Runs the program in folder with words as argv[1..], feeding input to its standard input
// (a pipe), and collects both output streams in full. The locale is that of LC_ALL=locale,
// which decides the language of the host's words for an I/O failure. With closedOutput the
// program starts with its standard output closed.
TRunResult RunProgram(const fs::path& folder, const std::vector<std::string>& words,
                      const std::string& input = "", const char* locale = "C",
                      bool closedOutput = false) {
  std::string binary = VANDREL_BINARY;
  std::vector<std::string> argumentTexts{binary};
  argumentTexts.insert(argumentTexts.end(), words.begin(), words.end());
  std::vector<char*> arguments;
  for (std::string& text : argumentTexts) arguments.push_back(text.data());
  arguments.push_back(nullptr);

  int toChild[2], fromOut[2], fromErr[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromOut, O_CLOEXEC) != 0 ||
      pipe2(fromErr, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  // The parent must survive a program that stops reading its input early.
  static const auto ignored = signal(SIGPIPE, SIG_IGN);
  (void)ignored;
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    if (chdir(folder.c_str()) != 0 || dup2(toChild[0], 0) < 0 || dup2(fromOut[1], 1) < 0 ||
        dup2(fromErr[1], 2) < 0)
      _exit(126);
    if (closedOutput) close(1);
    signal(SIGPIPE, SIG_DFL);  // an ignored signal would stay ignored across exec
    setenv("LC_ALL", locale, 1);
    execv(arguments[0], arguments.data());
    _exit(127);
  }
  close(toChild[0]);
  close(fromOut[1]);
  close(fromErr[1]);
  fcntl(toChild[1], F_SETFL, O_NONBLOCK);

  TRunResult result;
  size_t sent = 0;
  int inFd = toChild[1];
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  int outFds[2] = {fromOut[0], fromErr[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  while (inFd >= 0 || outFds[0] >= 0 || outFds[1] >= 0) {
    pollfd polled[3] = {{inFd, POLLOUT, 0}, {outFds[0], POLLIN, 0}, {outFds[1], POLLIN, 0}};
    if (poll(polled, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    if (inFd >= 0 && polled[0].revents != 0) {
      const ssize_t n = write(inFd, input.data() + sent, input.size() - sent);
      if (n > 0) sent += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) {
        close(inFd);  // all sent, or the program stopped reading
        inFd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (outFds[i] < 0 || polled[i + 1].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(outFds[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(outFds[i]);
        outFds[i] = -1;
      }
    }
  }
  result.sent = sent;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// What a folder holds: every entry by its path relative to the folder, with its kind and
// either its bytes and last-write time (files) or its target (symlinks).
struct TEntry {
  std::string kind;
  std::string bytes;
  timespec modified{};
  bool operator==(const TEntry& other) const {
    return kind == other.kind && bytes == other.bytes && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};
using TSnapshot = std::map<std::string, TEntry>;

TSnapshot Snapshot(const fs::path& folder) {
  TSnapshot snapshot;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(item.path(), folder).string();
    struct stat info;
    lstat(item.path().c_str(), &info);
    TEntry entry;
    entry.modified = info.st_mtim;
    if (S_ISLNK(info.st_mode)) {
      entry.kind = "symlink";
      entry.bytes = fs::read_symlink(item.path()).string();
    } else if (S_ISDIR(info.st_mode)) {
      entry.kind = "folder";
      entry.modified = {};  // a folder's time changes when an entry is made and removed
    } else {
      entry.kind = "file";
      entry.bytes = (info.st_mode & 0444) != 0 ? ReadBytes(item.path()) : "<unreadable>";
    }
    snapshot[name] = entry;
  }
  return snapshot;
}

std::string Describe(const TSnapshot& snapshot) {
  std::string text;
  for (const auto& [name, entry] : snapshot)
    text += name + " (" + entry.kind + ", " + std::to_string(entry.bytes.size()) + " bytes)\n";
  return text;
}

// ---- Conversions ----

// One pair of files in the cases folder: <name>.in.xml and what it must become,
// <name>.out.xml.
struct TConversionCase {
  const char* name;
  const char* reason;
  int status = 0;        // 2 where text of the input is missing from the output
  const char* err = "";  // what the run says on standard error
  bool xml = false;      // converted with --xml
};

// The lines status 2 tells of, in the form each count takes.
const char* const FirstLineEmptied =
    "vdrl: in.xml: строка 1 не в кодировке UTF-8 и записана пустой\n";
// The characters replaced by Windows' substitutes.
const char* const FeffReplacedInLine1 =
    "vdrl: in.xml: символ U+FEFF, которого нет в Windows-1251, заменён в строке 1 (с --xml он "
    "сохранится ссылкой &#N;)\n";
const char* const Line2AfterEndMark =
    "vdrl: in.xml: данные после байта 26 (Ctrl-Z) в строке 2 не преобразованы\n";
const char* const Undeclared =
    "vdrl: in.xml: в выходном файле нет объявления кодировки windows-1251; с ключом --xml оно "
    "будет "
    "добавлено\n";

const TConversionCase ConversionCases[] = {
    {"empty", "an empty input gives one empty line"},
    {"one_line_no_line_end", "a last line without a line end is read whole"},
    {"one_line_lf", "a final line end gives no further empty line"},
    {"two_lines_lf", "LF becomes CR LF"},
    {"two_lines_crlf", "CR LF gives the same lines as LF"},
    {"mixed_line_ends", "empty lines, LF and CR LF in one file, no final line end"},
    {"lone_cr", "a CR not followed by LF is dropped, also as the last byte: told of", 0,
     "vdrl: in.xml: 3 символа CR без LF удалены, первый — в строке 1\n"},
    {"cr_at_buffer_edges", "CR LF split by the first 128-byte block; lone CR ending the second", 0,
     "vdrl: in.xml: символ CR без LF удалён в строке 2\n"},
    {"ctrl_z_mid_line", "byte 26 ends the data inside a line; the text after it is told of", 2,
     Line2AfterEndMark},
    {"ctrl_z_line_start", "byte 26 at the start of a line ends the data", 2, Line2AfterEndMark},
    {"ctrl_z_in_second_buffer", "byte 26 past the first 128-byte block", 2, Line2AfterEndMark},
    {"ctrl_z_then_padding", "26s, line ends and 0s after a 26 lose nothing"},
    {"undeclared_markup", "markup without a declaration, Windows-1251 bytes: told of", 0,
     Undeclared},
    {"undeclared_comment_ctrl_z", "an emptied line, text after a 26, no declaration: all told", 2,
     "vdrl: in.xml: строка 2 не в кодировке UTF-8 и записана пустой\n"
     "vdrl: in.xml: данные после байта 26 (Ctrl-Z) в строке 2 не преобразованы\n"
     "vdrl: in.xml: в выходном файле нет объявления кодировки windows-1251; с ключом --xml оно "
     "будет "
     "добавлено\n"},
    {"bom_only", "a first line of only the byte-order mark is an empty line"},
    {"bom_partial", "two bytes of the mark do not match it and fail to decode", 2,
     FirstLineEmptied},
    {"bom_declaration", "mark removed and declaration rewritten on one line"},
    {"bom_twice", "only the first mark is removed; the second is U+FEFF, which has no byte", 0,
     FeffReplacedInLine1},
    {"bom_on_second_line", "the mark is removed from line 1 only", 0,
     "vdrl: in.xml: символ U+FEFF, которого нет в Windows-1251, заменён в строке 2 (с --xml он "
     "сохранится ссылкой &#N;)\n"},
    {"declaration_twice", "only the first exact declaration is rewritten"},
    {"declaration_then_text_on_one_line",
     "only the declaration is rewritten, not the text after it"},
    {"declaration_over_two_lines", "a declaration that line 1 leaves open stays: told of", 0,
     "vdrl: in.xml: объявление XML в строке 1 не закрыто в ней и не переписано: парсеры прочтут "
     "выходной файл как UTF-8 (с --xml оно будет переписано)\n"},
    {"declaration_on_second_line", "a declaration on line 2 is untouched"},
    {"declaration_lowercase_single_quotes", "a loose spelling of UTF-8 is rewritten"},
    {"declaration_blanks_around_equals", "blanks and quotes of a loose spelling are kept"},
    {"declaration_without_encoding", "a declaration naming no encoding gets one"},
    {"declaration_us_ascii", "a declaration naming US-ASCII stays"},
    {"first_line_without_declaration", "a first line that is no declaration stays"},
    {"malformed_lines", "each line that does not decode comes out empty, alone", 2,
     "vdrl: in.xml: 6 строк не в кодировке UTF-8 записаны пустыми, первая — строка 2\n"},
    {"malformed_first_line", "a malformed first line comes out empty, nothing rewritten", 2,
     FirstLineEmptied},
    {"windows_1251_undeclared", "Windows-1251 with no declaration: its Cyrillic line is emptied", 2,
     "vdrl: in.xml: строка 2 не в кодировке UTF-8 и записана пустой\n"},
    {"overlongs", "overlong forms of U+0080 and above decode to their value"},
    {"overlong_markup", "markup written in two or three bytes empties its line", 2,
     "vdrl: in.xml: 7 строк не в кодировке UTF-8 записаны пустыми, первая — строка 1\n"},
    {"overlong_control_bytes", "control bytes written in two or three bytes empty their line", 2,
     "vdrl: in.xml: 7 строк не в кодировке UTF-8 записаны пустыми, первая — строка 1\n"},
    // --xml would keep the lone surrogate's substitute too: no word of it.
    {"continuation_bytes_as_leads", "lead classes by bits 7 and 5 alone; lone surrogate", 0,
     "vdrl: in.xml: 4 символа, которых нет в Windows-1251, заменены, первый — U+07FF "
     "߿ "
     "в "
     "строке "
     "1\n"},
    {"four_byte_sequences", "a character above U+FFFF keeps its line, as two '?'", 2,
     "vdrl: in.xml: 2 строки не в кодировке UTF-8 записаны пустыми, первая — строка 4\n"
     "vdrl: in.xml: 3 символа, которых нет в Windows-1251, заменены, первый — U+1F600 😀 в строке 1 "
     "(с --xml они сохранятся ссылками &#N;, если стоят в тексте или значениях атрибутов)\n"},
    {"markup_lookalikes", "look-alikes of < > & \" ' come out as '?'", 0,
     "vdrl: in.xml: 10 символов, которых нет в Windows-1251, заменены, первый — U+2190 ← в строке "
     "1 "
     "(с --xml они сохранятся ссылками &#N;)\n"},
    {"long_lines", "lines of 254 to 4096 bytes and 2045 to 3000 Cyrillic letters"},
    {"cyrillic_text", "Cyrillic letters and Windows-1251 punctuation"},
    {"nul_and_control_bytes", "byte 0 and control bytes pass through"},
    {"stray_bytes_with_continuations",
     "a stray continuation byte or F8 with continuations is a character, without them no line", 2,
     "vdrl: in.xml: строка 2 не в кодировке UTF-8 и записана пустой\n"
     "vdrl: in.xml: символ U+8000 耀, которого нет в Windows-1251, заменён в строке 1 (с --xml он "
     "сохранится ссылкой &#N;, если стоит в тексте или значении атрибута)\n"},
};

// Test names in ctest's list carry the case's name, not the row's bytes.
void PrintTo(const TConversionCase& row, std::ostream* os) {
  *os << row.name;
}

class ConversionTest : public testing::TestWithParam<TConversionCase> {};

TEST_P(ConversionTest, GivesTheExpectedFileAndLeavesTheInputAlone) {
  const TConversionCase& row = GetParam();
  SCOPED_TRACE(row.reason);
  TFolder folder;
  const std::string input = CaseBytes(std::string(row.name) + ".in.xml");
  WriteBytes(folder / "in.xml", input);
  const TSnapshot before = Snapshot(folder.Path());

  const TRunResult run =
      RunProgram(folder.Path(), row.xml ? std::vector<std::string>{"--xml", "in.xml", "out.xml"}
                                        : std::vector<std::string>{"in.xml", "out.xml"});

  EXPECT_EQ(run.status, row.status);
  EXPECT_EQ(run.err, row.err);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(ReadBytes(folder / "out.xml"), CaseBytes(std::string(row.name) + ".out.xml"));
  TSnapshot after = Snapshot(folder.Path());
  after.erase("out.xml");
  EXPECT_EQ(after, before) << "the input changed";
}

INSTANTIATE_TEST_SUITE_P(Cases, ConversionTest, testing::ValuesIn(ConversionCases),
                         [](const testing::TestParamInfo<TConversionCase>& info) {
                           return std::string(info.param.name);
                         });

// With --xml: what Windows-1251 lacks as references, line 1 declared.
const TConversionCase XmlCases[] = {
    {"xml_losses",
     "references, a pair in three-byte halves as one, letters composed, unreferable units kept", 0,
     "vdrl: in.xml: 2 символа, недопустимых в XML, заменены, первый — U+D800 в строке 2 (одиночные "
     "суррогаты, "
     "U+FFFE, U+FFFF)\n",
     true},
    {"xml_declaration_rewritten", "a declaration is rewritten as without --xml", 0, "", true},
    {"xml_declaration_added", "a line 1 without one gets a declaration before its text", 0, "",
     true},
    {"xml_empty", "an empty input gives the declaration alone", 0, "", true},
    {"xml_lone_cr", "a lone CR ends a line, written CR LF, as XML reads it", 0, "", true},
    {"xml_declaration_over_lines", "a declaration over three lines is rewritten across them", 0, "",
     true},
    {"xml_declaration_over_lines_without_encoding",
     "a declaration over lines that names no encoding gets one after its version", 0, "", true},
    {"xml_lone_cr_lines_counted", "notes count lines as XML does, a lone CR ending one", 2,
     "vdrl: in.xml: символ U+04B0 Ұ, которого нет в Windows-1251, заменён в имени элемента в "
     "строке "
     "3\n",
     true},
};

INSTANTIATE_TEST_SUITE_P(XmlCases, ConversionTest, testing::ValuesIn(XmlCases),
                         [](const testing::TestParamInfo<TConversionCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Lines too long to hold ----

// From a disk file, a line whose recoded bytes pass 256 KiB is no longer held: to a regular
// file it goes straight out as it is read, and is cut back should it prove not to decode; to
// a pipe it is checked, then read again. The unit tests take these ways with short lines,
// through the double; here the program takes them at its own sizes.
struct TLongLineCase {
  const char* name;
  const char* reason;
  bool xml;            // converted with --xml
  bool firstLine;      // the long line is line 1, its declaration on it
  bool toPipe;         // written to standard output
  const char* end;     // the UTF-8 bytes that end the long line
  const char* endOut;  // what they become; nullptr where the line comes out empty
  int status;
  const char* err;
};

// A line longer than the 256 KiB read again at a time: what --xml would do is not known.
const char* const ReplacedInLine2 =
    "vdrl: in.xml: символ U+4E2D 中, которого нет в Windows-1251, заменён в строке 2 (с --xml он "
    "сохранится ссылкой &#N;, если стоит в тексте или значении атрибута)\n";
const char* const Line2Emptied = "vdrl: in.xml: строка 2 не в кодировке UTF-8 и записана пустой\n";
const char* const Line1Emptied = "vdrl: in.xml: строка 1 не в кодировке UTF-8 и записана пустой\n";

const TLongLineCase LongLineCases[] = {
    {"plain", "a line that decodes goes out whole", false, false, false, "", "", 0, ""},
    {"plain_xml", "the same with --xml", true, false, false, "", "", 0, ""},
    {"first_line", "line 1's declaration is rewritten on the way", false, true, false, "", "", 0,
     ""},
    {"first_line_xml", "with --xml too", true, true, false, "", "", 0, ""},
    {"replaced", "a character Windows-1251 lacks, past 256 KiB, is counted", false, false, false,
     "中", "?", 0, ReplacedInLine2},
    {"referenced_xml", "with --xml it becomes a reference", true, false, false, "中", "&#20013;", 0,
     ""},
    {"malformed", "a byte that does not decode, past 256 KiB: the line is cut back", false, false,
     false, "\xFF", nullptr, 2, Line2Emptied},
    {"malformed_xml", "with --xml too", true, false, false, "\xFF", nullptr, 2, Line2Emptied},
    {"first_line_malformed", "line 1 cut back, its declaration with it", false, true, false, "\xFF",
     nullptr, 2, Line1Emptied},
    {"first_line_malformed_xml", "with --xml too, then given a declaration", true, true, false,
     "\xFF", nullptr, 2, Line1Emptied},
    {"to_pipe", "to a pipe the line is checked, then read again", false, false, true, "中", "?", 0,
     ReplacedInLine2},
    {"to_pipe_xml", "with --xml too", true, false, true, "中", "&#20013;", 0, ""},
};

void PrintTo(const TLongLineCase& row, std::ostream* os) {
  *os << row.name;
}

class LongLineTest : public testing::TestWithParam<TLongLineCase> {};

TEST_P(LongLineTest, ComesOutAsAShortLineWould) {
  const TLongLineCase& row = GetParam();
  SCOPED_TRACE(row.reason);
  // 24,000 units: 312,000 recoded bytes, past the 256 KiB held.
  std::string text, textOut;
  for (int i = 0; i < 24000; ++i) {
    text += "<r>строка</r>";
    textOut += "<r>\xF1\xF2\xF0\xEE\xEA\xE0</r>";
  }
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  const std::string declarationOut = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>";
  const std::string longLine = text + row.end;
  const std::string longOut = row.endOut == nullptr ? "" : textOut + row.endOut;
  std::string input, expected;
  if (row.firstLine) {
    input = declaration + longLine + "\n";
    // An emptied line 1 has no declaration left: --xml adds one, as to a short line.
    expected = (row.endOut != nullptr || row.xml ? declarationOut : "") + longOut + "\r\n";
  } else {
    input = declaration + "\n" + longLine + "\n";
    expected = declarationOut + "\r\n" + longOut + "\r\n";
  }
  input += "<end/>\n";
  expected += "<end/>\r\n";
  TFolder folder;
  WriteBytes(folder / "in.xml", input);
  std::vector<std::string> words{"in.xml", row.toPipe ? "-" : "out.xml"};
  if (row.xml) words.insert(words.begin(), "--xml");

  const TRunResult run = RunProgram(folder.Path(), words);

  EXPECT_EQ(run.status, row.status);
  EXPECT_EQ(run.err, row.err);
  const std::string output = row.toPipe ? run.out : ReadBytes(folder / "out.xml");
  EXPECT_EQ(output.size(), expected.size());
  EXPECT_TRUE(output == expected) << "the output differs from the expected one";
}

INSTANTIATE_TEST_SUITE_P(Lines, LongLineTest, testing::ValuesIn(LongLineCases),
                         [](const testing::TestParamInfo<TLongLineCase>& info) {
                           return std::string(info.param.name);
                         });

const std::string NotUtf8 = "vdrl: Файл не в кодировке UTF-8: ";

// One input in the cases folder, <name>.in.xml, whose line 1 shows that it is not UTF-8.
struct TRefusedCase {
  const char* name;
  const char* why;  // the reason shown after the path
};

const TRefusedCase RefusedCases[] = {
    {"utf16_input", "метка порядка байтов UTF-16LE"},
    {"utf16be_input", "метка порядка байтов UTF-16BE"},
    {"utf32_input", "метка порядка байтов UTF-32LE"},
    {"utf16_without_mark", "нулевой байт в строке 1"},
    {"converted_twice", "объявлена кодировка windows-1251"},
    {"declaration_other_encoding", "объявлена кодировка KOI8-R"},
    {"declaration_cr_blank", "объявлена кодировка KOI8-R"},
    {"declaration_cr_in_name", "объявлена кодировка KOI8-R"},
    {"declaration_cr_in_mark", "объявлена кодировка windows-1251"},
};

void PrintTo(const TRefusedCase& row, std::ostream* os) {
  *os << row.name;
}

class RefusedInputTest : public testing::TestWithParam<TRefusedCase> {};

// Refused once the input is open: an existing output, and the input, are left as they were.
TEST_P(RefusedInputTest, IsRefusedBeforeTheOutputIsTouched) {
  const TRefusedCase& row = GetParam();
  TFolder folder;
  WriteBytes(folder / "in.xml", CaseBytes(std::string(row.name) + ".in.xml"));
  WriteBytes(folder / "out.xml", "an earlier output");
  const TSnapshot before = Snapshot(folder.Path());

  const TRunResult run = RunProgram(folder.Path(), {"in.xml", "out.xml"});

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, NotUtf8 + "in.xml (" + row.why + ")\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Snapshot(folder.Path()), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedInputTest, testing::ValuesIn(RefusedCases),
                         [](const testing::TestParamInfo<TRefusedCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Runs as the user meets them: word counts, failures, special files ----

const std::string Usage = "vdrl: Вызов: vandrel file1.xml file2.xml (справка: vandrel --help)\n";
const std::string NotFound = "vdrl: Файл не найден: ";
const std::string CannotRead = "vdrl: Не удается открыть на чтение файл: ";
const std::string CannotWrite = "vdrl: Не удается открыть на запись файл: ";

// An accountant's folders: 171 characters, 286 bytes of UTF-8 with the file's name, more
// than Windows' 259 units allow in bytes but not in characters.
const std::string AccountsFolder =
    "Бухгалтерия/Первичные документы/Счета-фактуры поставщиков/2024 год/"
    "Четвёртый квартал/Декабрь/";

void MakeAccountsFolder(const fs::path& folder) {
  fs::create_directories(folder / AccountsFolder);
}

// A path of exactly length bytes that names file in the test's folder: "./" repeated, as
// long paths are made without folders of their own.
std::string PathOfLength(size_t length, const std::string& file) {
  std::string path;
  while (path.size() + 2 + file.size() <= length) path += "./";
  if (path.size() + file.size() < length) path += "/";  // one byte short: ".//" for "./"
  return path + file;
}

// Longer than any POSIX host takes: the channel cannot hold it.
const std::string OverLongestPath = PathOfLength(4096, "out.xml");

// Sets the last-write time of path to seconds since 1970 (UTC).
void SetDate(const fs::path& path, time_t seconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    ADD_FAILURE() << "cannot set the time of " << path;
}

// The reason after a cannot-open message.
std::string Because(const std::string& why) {
  return " (" + why + ")\n";
}
const std::string TheInputItself = Because("это тот же файл, что и входной");
const std::string PathTooLong = Because("путь длиннее 4095 байт");
const std::string NameTooLong = Because("File name too long");
// A name longer than the 255 bytes of an entry that Linux's file systems take.
const std::string LongName = std::string(300, 'n') + ".xml";

struct TRunCase {
  const char* name;
  const char* reason;
  std::function<void(const fs::path&)> setup;  // after in.xml is written
  std::vector<std::string> words;
  int status;
  std::string err;
  // Files of the folder that the run creates or replaces, with their bytes; every other
  // entry must be left exactly as it was.
  std::map<std::string, std::string> written;
  std::string out = "";
  std::string input = "";         // fed to standard input
  bool needsPermissions = false;  // meaningless for a user who may read and write anything
};

void Nothing(const fs::path&) {}

std::vector<TRunCase> RunCases() {
  const std::string converted = CaseBytes("bom_declaration.out.xml");
  const std::string source = CaseBytes("bom_declaration.in.xml");
  // One row a case reads better than one field a line.
  // clang-format off
  return {
      {"no_words", "no words", Nothing, {}, 1, Usage, {}},
      {"one_word", "one word", Nothing, {"in.xml"}, 1, Usage, {}},
      {"three_words", "three words", Nothing, {"in.xml", "out.xml", "more.xml"}, 1, Usage, {}},
      {"option_unknown", "an option it does not know", Nothing, {"--xsl", "in.xml", "out.xml"}, 1, Usage, {}},
      {"xml_option_after_paths", "an option after the paths", Nothing, {"in.xml", "out.xml", "--xml"}, 1, Usage, {}},
      {"empty_word_first", "an empty word is skipped", Nothing, {"", "in.xml", "out.xml"},
       0, "", {{"out.xml", converted}}},
      {"empty_word_between", "an empty word is skipped", Nothing,
       {"in.xml", "", "out.xml"}, 0, "", {{"out.xml", converted}}},
      {"empty_output_word", "an unset output variable leaves one word", Nothing,
       {"in.xml", ""}, 1, Usage, {}},
      {"help_then_path", "two words are two paths, --help among them", Nothing,
       {"--help", "out.xml"}, 1, NotFound + "--help\n", {}},
      {"version_as_output", "two words are two paths: --version is the output", Nothing,
       {"in.xml", "--version"}, 0, "", {{"--version", converted}}},
      {"unknown_option", "one word that asks nothing is the usage failure", Nothing,
       {"--verbose"}, 1, Usage, {}},
      {"input_missing", "the input does not exist", Nothing, {"missing.xml", "out.xml"}, 1,
       NotFound + "missing.xml\n", {}},
      {"input_folder", "the input is a folder",
       [](const fs::path& f) { fs::create_directory(f / "folder.xml"); },
       {"folder.xml", "out.xml"}, 1, NotFound + "folder.xml (это папка)\n", {}},
      {"input_current_folder", "the folder .", Nothing, {".", "out.xml"}, 1,
       NotFound + ". (это папка)\n", {}},
      {"input_dangling_symlink", "the input is a symlink to nothing",
       [](const fs::path& f) { fs::create_symlink("nowhere.xml", f / "gone.xml"); },
       {"gone.xml", "out.xml"}, 1, NotFound + "gone.xml\n", {}},
      {"input_dated_1970", "a file dated 1970 (touch -d @0) is present: a date plays no part",
       [](const fs::path& f) { SetDate(f / "in.xml", 0); },
       {"in.xml", "out.xml"}, 0, "", {{"out.xml", converted}}},
      {"input_dated_before_1970", "nor does a date before 1970",
       [](const fs::path& f) { SetDate(f / "in.xml", -86400 * 365); },
       {"in.xml", "out.xml"}, 0, "", {{"out.xml", converted}}},
      {"input_dated_2108", "nor a date after 2107",
       [](const fs::path& f) { SetDate(f / "in.xml", 4'356'000'000); },
       {"in.xml", "out.xml"}, 0, "", {{"out.xml", converted}}},
      {"input_wildcard", "a wildcard is matched literally, not as a pattern", Nothing,
       {"i*.xml", "out.xml"}, 1, NotFound + "i*.xml\n", {}},
      {"input_symlink", "a symlink to the input is followed",
       [](const fs::path& f) { fs::create_symlink("in.xml", f / "link.xml"); },
       {"link.xml", "out.xml"}, 0, "", {{"out.xml", converted}}},
      {"paths_over_259_bytes", "paths of more than 259 bytes: the system's limit holds",
       [source](const fs::path& f) {
         MakeAccountsFolder(f);
         WriteBytes(f / (AccountsFolder + "Счёт-фактура №1042.xml"), source);
       },
       {AccountsFolder + "Счёт-фактура №1042.xml", AccountsFolder + "Счёт-фактура №1042-1251.xml"},
       0, "", {{AccountsFolder + "Счёт-фактура №1042-1251.xml", converted}}},
      {"input_path_of_4095_bytes", "the longest path Linux takes", Nothing,
       {PathOfLength(4095, "in.xml"), "out.xml"}, 0, "", {{"out.xml", converted}}},
      {"input_path_over_4095_bytes", "a longer path: the system's reason", Nothing,
       {PathOfLength(4096, "in.xml"), "out.xml"}, 1,
       NotFound + PathOfLength(4096, "in.xml") + NameTooLong, {}},
      {"input_name_too_long", "a name too long for the file system: the system's reason",
       Nothing, {LongName, "out.xml"}, 1, NotFound + LongName + NameTooLong, {}},
      {"input_unreadable", "the user may not read the input",
       [](const fs::path& f) { chmod((f / "in.xml").c_str(), 0); }, {"in.xml", "out.xml"},
       1, CannotRead + "in.xml" + Because("Permission denied"), {}, "", "", true},
      {"output_missing_folder", "the output's folder does not exist; the word is UTF-8", Nothing,
       {"in.xml", "нет/выход.xml"}, 1,
       CannotWrite + "нет/выход.xml" + Because("No such file or directory"), {}},
      {"output_folder", "the output is a folder",
       [](const fs::path& f) { fs::create_directory(f / "out.xml"); },
       {"in.xml", "out.xml"}, 1, CannotWrite + "out.xml" + Because("Is a directory"), {}},
      {"output_read_only", "an output no one may write is refused, to root as well",
       [](const fs::path& f) {
         WriteBytes(f / "out.xml", "old");
         chmod((f / "out.xml").c_str(), 0444);
       },
       {"in.xml", "out.xml"}, 1,
       // Root passes the host's own check and meets the program's rule.
       CannotWrite + "out.xml" +
           Because(geteuid() == 0 ? "файл только для чтения" : "Permission denied"),
       {}},
      {"output_path_over_4095_bytes", "a path longer than any POSIX host takes", Nothing,
       {"in.xml", OverLongestPath}, 1, CannotWrite + OverLongestPath + PathTooLong, {}},
      {"output_name_too_long", "a name too long for the file system: the system's reason",
       Nothing, {"in.xml", LongName}, 1, CannotWrite + LongName + NameTooLong, {}},
      {"output_same_path", "the input may not be opened for writing while it is read", Nothing,
       {"in.xml", "in.xml"}, 1, CannotWrite + "in.xml" + TheInputItself, {}},
      {"output_other_spelling", "another spelling of the input's path", Nothing,
       {"in.xml", "./in.xml"}, 1, CannotWrite + "./in.xml" + TheInputItself, {}},
      {"output_hard_link", "a hard link to the input",
       [](const fs::path& f) { fs::create_hard_link(f / "in.xml", f / "out.xml"); },
       {"in.xml", "out.xml"}, 1, CannotWrite + "out.xml" + TheInputItself, {}},
      {"output_symlink", "a symlink to the input",
       [](const fs::path& f) { fs::create_symlink("in.xml", f / "out.xml"); },
       {"in.xml", "out.xml"}, 1, CannotWrite + "out.xml" + TheInputItself, {}},
      {"output_existing", "an existing longer output is emptied first",
       [](const fs::path& f) { WriteBytes(f / "out.xml", std::string(10000, 'x')); },
       {"in.xml", "out.xml"}, 0, "", {{"out.xml", converted}}},
      {"output_full_device", "a write failure is reported with its code", Nothing,
       {"in.xml", "/dev/full"}, 1, "vdrl: I/O error 112 (No space left on device)\n", {}},
      {"output_null_device", "a character device that takes everything", Nothing,
       {"in.xml", "/dev/null"}, 0, "", {}},
      {"output_pipe", "the output may be a pipe", Nothing, {"in.xml", "/dev/stdout"}, 0,
       "", {}, converted},
      {"input_pipe", "the input may be a pipe", Nothing, {"/dev/stdin", "out.xml"}, 0, "",
       {{"out.xml", converted}}, "", source},
      {"input_dash", "- reads standard input", Nothing, {"-", "out.xml"}, 0, "",
       {{"out.xml", converted}}, "", source},
      {"output_dash", "- writes standard output", Nothing, {"in.xml", "-"}, 0, "", {},
       converted},
      {"both_dash", "a filter", Nothing, {"-", "-"}, 0, "", {}, converted, source},
      {"file_named_dash_as_input", "a file named - is ./-",
       [source](const fs::path& f) { WriteBytes(f / "-", source); }, {"./-", "out.xml"}, 0,
       "", {{"out.xml", converted}}, "", "not this"},
      {"file_named_dash_as_output", "./- writes a file named -", Nothing, {"in.xml", "./-"}, 0,
       "", {{"-", converted}}},
      {"paths_swapped", "the paths given the wrong way round: the output is refused as input",
       [converted](const fs::path& f) { WriteBytes(f / "out.xml", converted); },
       {"out.xml", "in.xml"}, 1,
       NotUtf8 + "out.xml" + Because("объявлена кодировка windows-1251"), {}},
      {"input_pipe_ctrl_z_line_ends", "a pipe with line ends after a 26 is read to its end",
       Nothing, {"/dev/stdin", "out.xml"}, 0, "", {{"out.xml", converted}}, "",
       source + "\x1A\r\n\x1A"},
      {"input_pipe_not_utf8", "line 1 of a pipe is looked at too", Nothing,
       {"/dev/stdin", "out.xml"}, 1, NotUtf8 + "/dev/stdin" + Because("нулевой байт в строке 1"),
       {}, "", std::string("<\0a\0>\0\n\0", 8)},
  };
  // clang-format on
}

void PrintTo(const TRunCase& row, std::ostream* os) {
  *os << row.name;
}

class RunTest : public testing::TestWithParam<TRunCase> {};

TEST_P(RunTest, ReportsAndLeavesTheFilesAsExpected) {
  const TRunCase& row = GetParam();
  SCOPED_TRACE(row.reason);
  if (row.needsPermissions && geteuid() == 0)
    GTEST_SKIP() << "runs as root, who may read and write every file";
  TFolder folder;
  WriteBytes(folder / "in.xml", CaseBytes("bom_declaration.in.xml"));
  row.setup(folder.Path());
  const TSnapshot before = Snapshot(folder.Path());

  const TRunResult run = RunProgram(folder.Path(), row.words, row.input);

  EXPECT_EQ(run.status, row.status);
  EXPECT_EQ(run.err, row.err);
  EXPECT_EQ(run.out, row.out);
  TSnapshot after = Snapshot(folder.Path());
  for (const auto& [name, bytes] : row.written) {
    ASSERT_EQ(after.count(name), 1u) << name << " was not written";
    EXPECT_EQ(after[name].bytes, bytes) << name;
    after.erase(name);
  }
  TSnapshot unchanged = before;
  for (const auto& written : row.written) unchanged.erase(written.first);
  EXPECT_EQ(after, unchanged) << "before:\n" << Describe(before) << "after:\n" << Describe(after);
}

INSTANTIATE_TEST_SUITE_P(Runs, RunTest, testing::ValuesIn(RunCases()),
                         [](const testing::TestParamInfo<TRunCase>& info) {
                           return std::string(info.param.name);
                         });

// What follows a 26 is read only until the first byte that decides: a pipe whose writer has
// much more to send is not drained, and the run ends while the writer still writes.
TEST(EndOfData, APipeIsNotDrainedPastTheByteThatDecides) {
  TFolder folder;
  const std::string input = "<a>x\x1A" + std::string(16 << 20, 'z');
  const TRunResult run = RunProgram(folder.Path(), {"/dev/stdin", "out.xml"}, input);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "vdrl: /dev/stdin: данные после байта 26 (Ctrl-Z) в строке 1 не преобразованы\n");
  EXPECT_EQ(ReadBytes(folder / "out.xml"), "<a>x\r\n");
  EXPECT_LT(run.sent, input.size()) << "the pipe was read to its end";
}

// The host's words for an I/O failure come in the user's language, after the code's text.
TEST(HostErrorWords, FollowTheUsersLocale) {
  const char* russian = "ru_RU.UTF-8";
  locale_t locale = newlocale(LC_ALL_MASK, russian, nullptr);
  if (locale == nullptr) GTEST_SKIP() << russian << " is not installed";
  const std::string words = strerror_l(ENOSPC, locale);
  const std::string missing = strerror_l(ENOENT, locale);
  freelocale(locale);
  if (words == "No space left on device")
    GTEST_SKIP() << "the C library has no Russian texts of its errors here";
  TFolder folder;
  WriteBytes(folder / "in.xml", "<a/>\n");
  const TRunResult run = RunProgram(folder.Path(), {"in.xml", "/dev/full"}, "", russian);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "vdrl: I/O error 112 (" + words + ")\n");
  // So do they after a message that a file cannot be opened.
  const TRunResult open = RunProgram(folder.Path(), {"in.xml", "none/out.xml"}, "", russian);
  EXPECT_EQ(open.status, 1);
  EXPECT_EQ(open.err, CannotWrite + "none/out.xml (" + missing + ")\n");
}

// ---- A command's conventions: - for the standard streams ----

// Runs a shell command line in folder, the program as "$V"; gives its exit status.
int RunShell(const fs::path& folder, const std::string& command) {
  const std::string line = "cd '" + folder.string() + "' && V='" VANDREL_BINARY "' LC_ALL=C; " +
                           "export LC_ALL; " + command;
  const int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// - is the stream the shell gave, where it stands: written after what is there already
// (>> appends, as it does for any command), read from where the reading stands.
TEST(StandardStreams, AreUsedWhereTheyStand) {
  TFolder folder;
  const std::string source = CaseBytes("bom_declaration.in.xml");
  const std::string converted = CaseBytes("bom_declaration.out.xml");
  WriteBytes(folder / "in.xml", source);
  WriteBytes(folder / "all.xml", "before\r\n");
  EXPECT_EQ(RunShell(folder.Path(), "\"$V\" in.xml - >> all.xml"), 0);
  EXPECT_EQ(ReadBytes(folder / "all.xml"), "before\r\n" + converted);

  WriteBytes(folder / "headed.xml", "HEADER\n" + source);
  EXPECT_EQ(
      RunShell(folder.Path(),
               "{ dd bs=1 count=7 of=/dev/null 2>/dev/null; \"$V\" - out.xml; } < headed.xml"),
      0);
  EXPECT_EQ(ReadBytes(folder / "out.xml"), converted);

  EXPECT_EQ(RunShell(folder.Path(), "{ printf 'x\\r\\n'; \"$V\" in.xml -; } > one.xml"), 0);
  EXPECT_EQ(ReadBytes(folder / "one.xml"), "x\r\n" + converted);
}

// ---- Notes: the input they tell of, the first character replaced ----

// Each note names the input as the command word stands (- for standard input), so that a
// loop's log tells which file lost what. The note of replaced characters names the first and
// points to --xml only where --xml would keep them all: known from a file, which is read
// again as XML; from a pipe, which cannot be, only where they stand in text.
TEST(Notes, NameTheInputAndTheFirstCharacterAndPointToXmlOnlyWhereItKeeps) {
  const std::string kept = " (с --xml он сохранится ссылкой &#N;)";
  const std::string hedged =
      " (с --xml он сохранится ссылкой &#N;, если стоит в тексте или значении атрибута)";
  const std::string one =
      "символ U+20BD ₽, которого нет в Windows-1251, заменён в "
      "строке "
      "2";
  const struct {
    const char* reason;
    std::string input;
    const char* command;
    int status;
    std::string err;
  } cases[] = {
      {"in text, from a file", "<a>\n5 ₽</a>\n", "\"$V\" in/02.xml out.xml", 0,
       "vdrl: in/02.xml: " + one + kept + "\n"},
      {"in an attribute value over lines", "<a b='\n₽'/>\n", "\"$V\" in/02.xml out.xml", 0,
       "vdrl: in/02.xml: " + one + kept + "\n"},
      {"in CDATA", "<a><![CDATA[\n₽]]></a>\n", "\"$V\" in/02.xml out.xml", 0,
       "vdrl: in/02.xml: " + one + kept + "\n"},
      {"in a comment, which --xml cannot keep", "<a><!--\n₽--></a>\n", "\"$V\" in/02.xml out.xml",
       0, "vdrl: in/02.xml: " + one + "\n"},
      {"in an element name, before one in text", "<a>\n<Ұ>₽</Ұ></a>\n",
       "\"$V\" in/02.xml out.xml", 0,
       "vdrl: in/02.xml: 3 символа, которых нет в Windows-1251, заменены, первый — U+04B0 Ұ в "
       "строке 2\n"},
      {"standard input from a file is read again", "<a>\n5 ₽</a>\n",
       "\"$V\" - out.xml < in/02.xml", 0, "vdrl: -: " + one + kept + "\n"},
      {"from a pipe, in text", "<a>\n5 ₽</a>\n", "cat in/02.xml | \"$V\" - out.xml", 0,
       "vdrl: -: " + one + hedged + "\n"},
      {"from a pipe, in a comment", "<a><!--\n₽--></a>\n", "cat in/02.xml | \"$V\" - out.xml", 0,
       "vdrl: -: " + one + hedged + "\n"},
      {"a name with a control byte, as a failure shows it", "<a>\n5 ₽</a>\n",
       "cp in/02.xml \"$(printf 'in\\033.xml')\" && \"$V\" \"$(printf 'in\\033.xml')\" out.xml", 0,
       "vdrl: in\\x1B.xml: " + one + kept + "\n"},
      {"every note names it", "\xFF\n<a>\x1A<b/>\n", "\"$V\" in/02.xml out.xml", 2,
       "vdrl: in/02.xml: строка 1 не в кодировке UTF-8 и записана пустой\n"
       "vdrl: in/02.xml: данные после байта 26 (Ctrl-Z) в строке 2 не преобразованы\n"},
      {"--xml names where the character stood", "<a>\n<Ұ/></a>\n", "\"$V\" --xml in/02.xml out.xml",
       2,
       "vdrl: in/02.xml: символ U+04B0 Ұ, которого нет в Windows-1251, заменён в имени элемента в "
       "строке 2\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.reason);
    TFolder folder;
    fs::create_directory(folder / "in");
    WriteBytes(folder / "in" / "02.xml", row.input);
    EXPECT_EQ(RunShell(folder.Path(), std::string(row.command) + " 2>err.txt"), row.status);
    EXPECT_EQ(ReadBytes(folder / "err.txt"), row.err);
  }
}

// The input and the output are one file under the shell's redirections: refused, as for
// any two names of the input.
TEST(StandardStreams, RefuseTheInputAsTheOutput) {
  TFolder folder;
  const std::string source = CaseBytes("bom_declaration.in.xml");
  WriteBytes(folder / "in.xml", source);
  EXPECT_EQ(RunShell(folder.Path(), "\"$V\" - - < in.xml >> in.xml 2> err.txt"), 1);
  EXPECT_EQ(ReadBytes(folder / "err.txt"), CannotWrite + "-" + TheInputItself);
  EXPECT_EQ(ReadBytes(folder / "in.xml"), source);
}

TEST(StandardStreams, ClosedAtStartAreRefused) {
  TFolder folder;
  WriteBytes(folder / "in.xml", "<a/>\n");
  const TRunResult run = RunProgram(folder.Path(), {"in.xml", "-"}, "", "C", true);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, CannotWrite + "-" + Because("Bad file descriptor"));
  EXPECT_EQ(RunShell(folder.Path(), "\"$V\" - out.xml <&- 2> err.txt"), 1);
  EXPECT_EQ(ReadBytes(folder / "err.txt"), NotFound + "-" + Because("Bad file descriptor"));
  EXPECT_FALSE(fs::exists(folder / "out.xml"));
}

// ---- The README's folder loop, as a user copies it ----

// The shell script of README.md: the code block that starts with #!/bin/sh.
std::string ReadmeLoop() {
  const std::string readme = ReadBytes(Cases / ".." / ".." / "README.md");
  const std::string start = "```sh\n#!/bin/sh\n";
  const size_t from = readme.find(start);
  if (from == std::string::npos) return "";
  const size_t body = from + start.size() - std::string("#!/bin/sh\n").size();
  const size_t end = readme.find("```", body);
  return end == std::string::npos ? "" : readme.substr(body, end - body);
}

// Runs the README's loop in folder with the program on PATH as vandrel; gives its status.
int RunReadmeLoop(const fs::path& folder) {
  fs::create_directory(folder / "bin");
  fs::create_symlink(VANDREL_BINARY, folder / "bin" / "vandrel");
  WriteBytes(folder / "loop.sh", ReadmeLoop());
  return RunShell(folder, "PATH=\"$PWD/bin:$PATH\" sh loop.sh 2> loop-err.txt");
}

// The loop makes its output folder, gives a final name only to a whole output, leaves no
// .part behind and ends with status 1 when any file did not convert whole.
TEST(ReadmeLoop, NamesOnlyWholeOutputsAndFailsWhenAnyFileFailed) {
  ASSERT_NE(ReadmeLoop(), "") << "README.md holds no ```sh block starting #!/bin/sh";
  const std::string source = CaseBytes("bom_declaration.in.xml");
  const std::string converted = CaseBytes("bom_declaration.out.xml");
  {
    SCOPED_TRACE("every file converts");
    TFolder folder;
    fs::create_directory(folder / "in");
    WriteBytes(folder / "in" / "a.xml", source);
    WriteBytes(folder / "in" / "b.xml", source);
    EXPECT_EQ(RunReadmeLoop(folder.Path()), 0);
    EXPECT_EQ(ReadBytes(folder / "out" / "a.xml"), converted);
    EXPECT_EQ(ReadBytes(folder / "out" / "b.xml"), converted);
    EXPECT_EQ(ReadBytes(folder / "loop-err.txt"), "");
  }
  {
    SCOPED_TRACE("one file is not all UTF-8, one is refused");
    TFolder folder;
    fs::create_directory(folder / "in");
    WriteBytes(folder / "in" / "good.xml", source);
    WriteBytes(folder / "in" / "lines-emptied.xml", "<a>\n\xC3\x28\n</a>\n");
    WriteBytes(folder / "in" / "utf16.xml", "\xFF\xFE<\0a\0/\0>\0");
    EXPECT_EQ(RunReadmeLoop(folder.Path()), 1);
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(folder / "out"))
      made.push_back(entry.path().filename().string());
    EXPECT_EQ(made, std::vector<std::string>{"good.xml"}) << "a .part left, or a failed file named";
    EXPECT_EQ(ReadBytes(folder / "out" / "good.xml"), converted);
  }
}

// ---- A command's conventions: one word asking for help or the version ----

size_t Utf8Characters(const std::string& text) {
  size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

TEST(CommandConventions, AnswersHelpAndVersionOnStandardOutputAndTouchesNoFile) {
  TFolder folder;
  WriteBytes(folder / "in.xml", "<a/>\n");
  const TSnapshot before = Snapshot(folder.Path());

  const TRunResult help = RunProgram(folder.Path(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("Usage: vandrel [--xml] INPUT OUTPUT\n", 0), 0u) << help.out;
  // What a user must know: the statuses, that characters are replaced and what --xml does,
  // the standard streams, and where the rest is.
  for (const char* part : {"\n  0  ", "\n  1  ", "\n  2  ", "replaced", "\n  --xml  ", "&#",
                           "standard input", "./-", "vandrel(1)"})
    EXPECT_NE(help.out.find(part), std::string::npos) << "the help lacks " << part;
  size_t lineStart = 0;
  for (size_t end; (end = help.out.find('\n', lineStart)) != std::string::npos; lineStart = end + 1)
    EXPECT_LE(Utf8Characters(help.out.substr(lineStart, end - lineStart)), 80u)
        << "a line wider than a terminal: " << help.out.substr(lineStart, end - lineStart);

  const TRunResult shortHelp = RunProgram(folder.Path(), {"-h"});
  EXPECT_EQ(shortHelp.status, 0);
  EXPECT_EQ(shortHelp.out, help.out);

  const TRunResult version = RunProgram(folder.Path(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.out, "vandrel " VANDREL_VERSION "\n");

  EXPECT_EQ(Snapshot(folder.Path()), before);
}

// An answer that reaches no one is a failure, as it is for any command of the host.
TEST(CommandConventions, AnAnswerToAClosedStandardOutputFails) {
  TFolder folder;
  for (const char* word : {"--help", "--version"}) {
    SCOPED_TRACE(word);
    const TRunResult run = RunProgram(folder.Path(), {word}, "", "C", true);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "vdrl: I/O error 6 (Bad file descriptor)\n");
  }
}

}  // namespace
