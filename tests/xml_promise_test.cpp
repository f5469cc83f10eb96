// vandrel: --xml held to what a parser reads. Each document of tests/cases/xml is converted
// by the built program; xmllint then reads input and output, and the expected result is the
// parser's reading of the input, never bytes the program once gave. Status 0 must leave the
// canonical form (with comments) and the internal subset as the parser reads them unchanged;
// status 2 must change one of them, with the note naming where the first loss stood.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/temp_files.h"
#include "tests/xml_note_places.h"

namespace fs = std::filesystem;
using testing_files::ReadBytes;
using testing_files::TFolder;
using testing_files::WriteBytes;

namespace {

const fs::path Corpus = fs::path(VANDREL_CASES) / "xml";

// Runs program with words in folder, standard output and error into the files named; gives
// the exit status, or -1 where it did not exit.
int RunIn(const fs::path& folder, const std::string& program, const std::vector<std::string>& words,
          const std::string& outName, const std::string& errName) {
  std::vector<std::string> texts{program};
  texts.insert(texts.end(), words.begin(), words.end());
  std::vector<char*> arguments;
  for (std::string& text : texts) arguments.push_back(text.data());
  arguments.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    const int input = open("/dev/null", O_RDONLY);
    if (chdir(folder.c_str()) != 0) _exit(126);
    const int out = open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (input < 0 || out < 0 || err < 0 || dup2(input, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(err, 2) < 0)
      _exit(126);
    setenv("LC_ALL", "C", 1);
    execv(arguments[0], arguments.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A document as xmllint reads it: whether it parses, its canonical form with comments, and
// the internal subset as its tree dump shows it (decoded: entity values, defaults, comments,
// instructions, system identifiers), which the canonical form leaves out.
struct TReading {
  bool parses = false;
  std::string canonical;
  std::string subset;
};

TReading Read(const fs::path& folder, const std::string& name) {
  const std::string xmllint = VANDREL_XMLLINT;
  TReading reading;
  reading.parses = RunIn(folder, xmllint, {"--noout", name}, "lint.out", "lint.err") == 0;
  EXPECT_EQ(RunIn(folder, xmllint, {"--c14n", name}, "lint.out", "lint.err") == 0, reading.parses)
      << xmllint << " --c14n " << name << ": " << ReadBytes(folder / "lint.err");
  reading.canonical = ReadBytes(folder / "lint.out");
  RunIn(folder, xmllint, {"--debug", name}, "lint.out", "lint.err");
  // The dump's document node holds the DTD node as one child at depth 2, its declarations
  // deeper; the next child at depth 2 ends it.
  std::istringstream dump(ReadBytes(folder / "lint.out"));
  bool inSubset = false;
  for (std::string line; std::getline(dump, line);) {
    const bool child = line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ';
    if (child) inSubset = line.compare(2, 4, "DTD(") == 0;
    if (inSubset) reading.subset += line + "\n";
  }
  return reading;
}

struct TPromiseCase {
  const char* name;  // tests/cases/xml/<name>.xml
  const char* reason;
  int status = 0;
  // With status 2: the place the note names and the line of the first character replaced.
  const char* place = "";
  int line = 0;
  // The replaced character stands where the parser's readings do not show it.
  bool unseen = false;
  // The replacement leaves the output well formed (not so in a name: '?' stands there).
  bool wellFormed = true;
  // What the program does not yet keep: the case is shown as skipped, with this reason.
  const char* fault = nullptr;
};

const TPromiseCase PromiseCases[] = {
    {"text", "text: a currency sign, a tick, CJK, an emoji, Kazakh letters, Ø; € and № kept"},
    {"attribute_double_quotes", "values in double quotes, a '>' and single quotes inside"},
    {"attribute_single_quotes", "values in single quotes, double quotes inside"},
    {"attribute_tab_and_line_ends", "a tab, an LF and a CR LF in values, normalised alike"},
    {"cdata", "CDATA with markup inside, one across a line end, an empty one"},
    {"cdata_brackets", "']' and ']]' next to the character, before and in the closing"},
    {"entity_values", "entity values in both quotes, a parameter entity, used in text and values"},
    {"attribute_list_defaults", "attribute-list defaults in both quotes, #FIXED, over two lines"},
    {"no_declaration", "a declaration is added"},
    {"mark_and_single_quoted_declaration", "a byte-order mark, single quotes, lowercase utf-8"},
    {"references_and_cyrillic", "Cyrillic names, references of the input's own"},
    {"crlf_everywhere", "CR LF line ends in the declaration's line, text, CDATA, comments"},
    {"comments_and_instructions_with_forms", "comments and instructions of 1251's characters"},
    {"markup_lookalikes_in_text_and_values", "'-->', '?>', ']]>' and '<![CDATA[' as text"},
    {"ascii_literals_and_subset", "public and system literals, a subset's comment and instruction"},

    {"element_name", "a Kazakh letter in an element name", 2, InElementName, 3, false, false},
    {"element_name_in_both_tags", "Ø in a start and an end tag: the first told", 2, InElementName,
     2, false, false},
    {"attribute_name", "a Kazakh letter in an attribute name after a referenced value", 2,
     InAttributeName, 4, false, false},
    {"comment", "in a comment after a referenced character", 2, InComment, 3},
    {"comment_after_the_root", "in a comment after the root element", 2, InComment, 3},
    {"instruction", "in an instruction's data", 2, InInstruction, 3},
    {"instruction_target", "in an instruction's target", 2, InInstruction, 3, false, false},
    {"doctype_name", "in the document type's name and the root's", 2, InDoctype, 2, false, false},
    {"element_declaration", "in an element declaration's name", 2, InDoctype, 4, false, false},
    {"subset_comment", "in a comment of the internal subset", 2, InComment, 4},
    {"subset_instruction", "in an instruction of the internal subset", 2, InInstruction, 4},
    {"system_literal", "in the document type's system literal", 2, InLiteral, 2},
    {"entity_system_literal", "in an external entity's system literal", 2, InLiteral, 4},
    {"notation_system_literal", "in a notation's system literal, which no reading shows", 2,
     InLiteral, 3, true},
    {"cdata_then_comment", "CDATA kept, then a comment after a blank line", 2, InComment, 4},

    {"lone_cr_in_text", "a lone CR in text and after the root is a line end", 0, "", 0, false,
     true},
    {"lone_cr_in_values", "in attribute values, an entity value and a default", 0, "", 0, false,
     true},
    {"lone_cr_in_cdata_comment_instruction", "in CDATA, a comment and an instruction", 0, "", 0,
     false, true},
    {"lone_cr_counts_a_line", "lone CRs count lines in the note", 2, InComment, 4, false, true},
    {"declaration_over_two_lines", "the encoding on the declaration's second line", 0, "", 0, false,
     true},
    {"declaration_over_lines_crlf_and_cr", "over three lines, a CR LF and a lone CR", 0, "", 0,
     false, true},
    {"declaration_over_two_lines_then_comment", "a loss after a declaration over lines", 2,
     InComment, 3, false, true},

    {"entity_reference_names", "references to entities declared outside, names without a form", 2,
     InReference, 3, false, false},
    {"control_u0098",
     "U+0098 in text and a value: a reference, not the byte 0x98 that iconv's "
     "windows-1251 (libxml2's) refuses"},
    {"control_u0098_in_comment", "U+0098 in a comment: '?', so that the rest still parses", 2,
     InComment, 3},
};

void PrintTo(const TPromiseCase& row, std::ostream* os) {
  *os << row.name;
}

class XmlPromiseTest : public testing::TestWithParam<TPromiseCase> {};

TEST_P(XmlPromiseTest, AParserReadsTheOutputAsTheInputOrTheLossIsTold) {
  const TPromiseCase& row = GetParam();
  if (row.fault != nullptr) GTEST_SKIP() << row.fault;
  SCOPED_TRACE(row.reason);
  ASSERT_TRUE(fs::exists(VANDREL_XMLLINT)) << "no xmllint (Debian: libxml2-utils)";
  TFolder folder;
  WriteBytes(folder / "in.xml", ReadBytes(Corpus / (std::string(row.name) + ".xml")));
  // The external subsets that documents name, for the canonical form's reading.
  for (const auto& entry : fs::directory_iterator(Corpus))
    if (entry.path().extension() == ".dtd")
      fs::copy_file(entry.path(), folder / entry.path().filename().string());

  const int status =
      RunIn(folder.Path(), VANDREL_BINARY, {"--xml", "in.xml", "out.xml"}, "run.out", "run.err");
  const std::string err = ReadBytes(folder / "run.err");
  const TReading input = Read(folder.Path(), "in.xml");
  const TReading output = Read(folder.Path(), "out.xml");

  ASSERT_TRUE(input.parses) << "the case is no well-formed document";
  EXPECT_EQ(status, row.status) << err;
  const bool same =
      output.parses && output.canonical == input.canonical && output.subset == input.subset;
  if (status == 0) {
    EXPECT_EQ(err, "");
    EXPECT_TRUE(output.parses);
    EXPECT_EQ(output.canonical, input.canonical);
    EXPECT_EQ(output.subset, input.subset);
  } else if (status == 2) {
    if (!row.unseen) {
      EXPECT_FALSE(same) << "status 2, but a parser reads the same document";
    }
    if (row.wellFormed) {
      EXPECT_TRUE(output.parses);
    }
    // The place and line, whatever words come before and after them; a place the notes do
    // not name yet is left empty.
    const std::string named =
        std::string(row.place) + (*row.place ? " " : "") + "в строке " + std::to_string(row.line);
    const size_t at = err.find(named);
    EXPECT_TRUE(at != std::string::npos &&
                !std::isdigit(static_cast<unsigned char>(err[at + named.size()])))
        << "the note names no \"" << named << "\": " << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, XmlPromiseTest, testing::ValuesIn(PromiseCases),
                         [](const testing::TestParamInfo<TPromiseCase>& info) {
                           return std::string(info.param.name);
                         });

// Every document of the corpus has its row, so none lies there unread.
TEST(XmlPromiseCorpus, EachDocumentHasARow) {
  for (const auto& entry : fs::directory_iterator(Corpus)) {
    if (entry.path().extension() != ".xml") continue;
    const std::string name = entry.path().stem().string();
    bool found = false;
    for (const TPromiseCase& row : PromiseCases) found = found || name == row.name;
    EXPECT_TRUE(found) << entry.path();
  }
}

}  // namespace
