// vandrel tests: the program held to the plain model of a conversion (tests/reference_model.h):
// its tables and guard, its line recoders, and whole runs at every step level, every way of
// feeding the lines and in both modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/codepage_1251.h"
#include "platform/platform_double.h"
#include "recode/recode.h"
#include "recode/unit_map.h"
#include "tests/conversion_ways.h"
#include "tests/reference_model.h"
#include "tests/step_levels.h"

namespace {

// Bytes as a reader can see them in a failure: printable ASCII as itself, the rest as \xNN.
std::string Shown(const std::string& bytes) {
  std::string shown;
  char hex[8];
  for (const char c : bytes) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      shown += c;
    } else {
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      shown += hex;
    }
  }
  return shown;
}

TEST(ModelTest, TheNarrowingTableIsWindowsBytesGuarded) {
  // Every unit: the table the POSIX hosts answer from, the table the program makes from a
  // host's answers, its markup guard, and the map of units with a form of their own, each
  // as the model has them from Windows' listing.
  platform::TPlatformDouble host;
  platform::TFailure failure;
  ASSERT_TRUE(MakeNarrowing(failure));
  int faults = 0;
  for (uint32_t unit = 0; unit < 0x10000 && faults < 10; ++unit) {
    const char16_t u = static_cast<char16_t>(unit);
    const unsigned char expected = model::NarrowedByte(u);
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << unit);
    faults += platform::NarrowUnitTo1251(u) != model::WindowsByte(u);
    EXPECT_EQ(platform::NarrowUnitTo1251(u), model::WindowsByte(u)) << "the POSIX hosts' table";
    faults += NarrowingTable()[u] != expected;
    EXPECT_EQ(NarrowingTable()[u], expected) << "the table made from the host's answers";
    faults += GuardMarkup(u, model::WindowsByte(u)) != expected;
    EXPECT_EQ(GuardMarkup(u, model::WindowsByte(u)), expected) << "the guard";
    faults += UnitMap().Exact(u) != model::HasOwnForm(u);
    EXPECT_EQ(UnitMap().Exact(u), model::HasOwnForm(u)) << "the map of own forms";
  }
}

TEST(ModelTest, TheCodePageIsItsOwnRoundTrip) {
  // The model's 256 bytes against the platform's widening, which the map is made from.
  char bytes[256];
  for (int b = 0; b < 256; ++b) bytes[b] = static_cast<char>(b);
  char16_t units[256];
  ASSERT_EQ(platform::WidenFrom1251(bytes, 256, units, 256), 256);
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(units[b], model::CodePageUnit(static_cast<unsigned char>(b)));
    EXPECT_EQ(model::NarrowedByte(units[b]), b);
  }
}

// Pieces of lines that the rules treat apart, each with a name for the failures.
struct TPiece {
  const char* name;
  std::string bytes;
};

const std::vector<TPiece> Pieces = {
    {"ASCII", "abc"},
    {"markup", "<a b='1'>&amp;</a>"},
    {"Cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8"},
    {"yo and numero", "\xD0\x81\xD1\x91\xE2\x84\x96"},
    {"a look-alike", "\xC3\xA9"},
    {"a look-alike of markup", "\xE2\x86\x90\xEF\xBC\x87"},
    {"no form at all", "\xE2\x82\xBD"},
    {"U+0098", "\xC2\x98"},
    {"a four-byte character", "\xF0\x9F\x98\x80"},
    {"a four-byte lead and three bytes", "\xF0\x9F\x98"},
    {"an encoded surrogate pair", "\xED\xA0\xBD\xED\xB8\x80"},
    {"a lone surrogate", "\xED\xA0\x80"},
    {"U+FFFE", "\xEF\xBF\xBE"},
    {"continuation bytes as leads", "\x80\xA6\xBF\xBF\xBF"},
    {"an overlong letter", "\xE0\x90\x9F"},
    {"an overlong ASCII", "\xC0\xBC"},
    {"an overlong NUL", "\xC0\x80"},
    {"C1 overlong", "\xC1\xBF"},
    {"F8 lead", "\xF8\x80\x80"},
    {"a cut sequence", "\xD0"},
    {"a lead before ASCII",
     "\xE2\x84"
     "a"},
    {"a combining breve", "\xD0\xB8\xCC\x86"},
    {"a combining diaeresis after a capital", "\xD0\x95\xCC\x88"},
    {"a mark with no base", "\xCC\x88"},
    {"a byte-order mark", "\xEF\xBB\xBF"},
    {"NUL", std::string("a\0b", 3)},
    {"control bytes", "\x01\x1F\x7F"},
    {"LF", "\n"},
    {"CR LF", "\r\n"},
    {"a lone CR", "\r"},
    {"CR CR LF", "\r\r\n"},
    {"a CR inside a sequence", "\xD0\r\x9F"},
    {"a 26", "\x1A"},
    {"a CR before a 26", "\r\x1A"},
    {"a 26 and text", "\x1Atext"},
    {"a 26 and padding", std::string("\x1A\r\n\0\x1A", 5)},
    {"a declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"},
    {"a loose declaration", "<?xml version='1.0' encoding = 'utf8' ?>"},
    {"a declaration without encoding", "<?xml version=\"1.0\"?>"},
    {"another encoding", "<?xml version=\"1.0\" encoding=\"KOI8-R\"?>"},
    {"the exact text alone", "encoding=\"UTF-8\""},
};

// What most files hold: text the steps' widest windows take many bytes at a time, and line
// ends of every kind between.
const std::vector<TPiece> PlainPieces = {
    {"ASCII", "<Item code=\"42\">total</Item> "},
    {"Cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80"},
    {"quotes and dashes", "\xC2\xAB\xE2\x80\x94\xC2\xBB \xE2\x84\x96"},
    {"LF", "\n"},
    {"CR LF", "\r\n"},
    {"a lone CR", "\r"},
    {"LF CR", "\n\r"},
    {"CR CR LF", "\r\r\n"},
};

// Seeded runs of pieces, each at most about length bytes, some as one long line; from
// pieces, and one of Pieces now and then.
std::vector<std::string> MadeInputs(uint32_t seed, size_t count, size_t length,
                                    const std::vector<TPiece>& pieces = Pieces) {
  std::mt19937 random(seed);
  std::vector<std::string> inputs;
  for (size_t k = 0; k < count; ++k) {
    std::string input;
    const size_t target = random() % length;
    while (input.size() < target) {
      const TPiece& piece =
          random() % 64 == 0 ? Pieces[random() % Pieces.size()] : pieces[random() % pieces.size()];
      // Line ends and 26s are rarer than text, so that lines are of some length.
      const bool rule = piece.bytes.find_first_of("\r\n\x1A") != std::string::npos;
      if (rule && random() % 3 != 0) continue;
      input += piece.bytes;
    }
    inputs.push_back(input);
  }
  return inputs;
}

// The inputs of the end-to-end cases: the files in folder whose names end in ending.
std::vector<std::string> CaseInputs(const std::string& folder = VANDREL_CASES,
                                    const std::string& ending = ".in.xml") {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().string();
    if (name.size() > ending.size() &&
        name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> inputs;
  for (const std::string& name : names) {
    std::ifstream file(name, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    inputs.push_back(bytes.str());
  }
  return inputs;
}

// One input through the program by way at the steps in use, held to the model.
void ExpectModelsRun(const std::string& input, bool xml, const TWay& way) {
  const model::TRun expected = model::Convert(input, xml, "in.xml", ReadsAgain(way));
  const TWayRun run = RunWay(input, xml, way);
  const std::string where = std::string(way.name) + (xml ? ", --xml" : "") + ": " + Shown(input);
  EXPECT_EQ(run.status, expected.status) << where;
  EXPECT_EQ(run.made, !expected.refused) << where;
  EXPECT_EQ(Shown(run.output), Shown(expected.output)) << where;
  EXPECT_EQ(run.standardError, expected.standardError) << where;
  const std::vector<std::string> messages =
      expected.refused ? std::vector<std::string>{expected.message} : std::vector<std::string>{};
  EXPECT_EQ(run.messages, messages) << where;
}

// Stops a loop of runs at the first run that fails: its differences tell what there is to
// know, and thousands more would bury them.
bool TooManyFaults() {
  return testing::Test::HasFailure();
}

TEST(ModelTest, LinesRecodeAsTheModelAtEveryLevelWholeAndInPieces) {
  platform::TPlatformDouble host;
  platform::TFailure failure;
  ASSERT_TRUE(MakeNarrowing(failure));
  std::vector<std::string> lines;
  for (const TPiece& piece : Pieces)
    if (piece.bytes.find_first_of("\r\n\x1A") == std::string::npos) lines.push_back(piece.bytes);
  for (std::string& line : MadeInputs(7, 300, 80)) {
    line.erase(std::remove_if(line.begin(), line.end(),
                              [](char c) { return c == '\r' || c == '\n' || c == '\x1A'; }),
               line.end());
    lines.push_back(line);
  }
  const unsigned char* table = NarrowingTable();
  ForEachStepLevel([&] {
    for (const bool xml : {false, true}) {
      for (const std::string& line : lines) {
        if (TooManyFaults()) return;
        SCOPED_TRACE(std::string(xml ? "--xml: " : "") + Shown(line));
        uint64_t expectedReplaced = 0;
        bool malformed = false;
        const std::string expected = model::RecodeLine(line, xml, expectedReplaced, malformed);

        std::vector<char> into(MostRecodedBytes(line.size(), xml) + RecodeSlack);
        uint64_t replaced = 0;
        const size_t written =
            RecodeInto(line.data(), line.size(), into.data(), table, xml, &replaced);
        EXPECT_EQ(written == RecodeFailed, malformed) << "in one pass";
        if (written != RecodeFailed) {
          EXPECT_EQ(Shown(std::string(into.data(), written)), Shown(expected)) << "in one pass";
          EXPECT_EQ(replaced, expectedReplaced) << "in one pass";
        }

        for (size_t size = 1; size <= 7; ++size) {
          TLineRecoder recoder(table, xml);
          recoder.Start();
          std::string out;
          for (size_t at = 0; at < line.size(); at += size) {
            const size_t count = std::min(size, line.size() - at);
            std::vector<char> place(recoder.RoomFor(count));
            out.append(place.data(), recoder.Take(line.data() + at, count, place.data()));
          }
          char last[TLineRecoder::FinishRoom];
          out.append(last, recoder.Finish(last));
          EXPECT_EQ(recoder.Failed(), malformed) << "in pieces of " << size;
          if (!recoder.Failed()) {
            EXPECT_EQ(Shown(out), Shown(expected)) << "in pieces of " << size;
            EXPECT_EQ(recoder.Replaced(), expectedReplaced) << "in pieces of " << size;
          }
        }
      }
    }
  });
}

// Each input at every step set, every way and in both modes.
void ExpectEachWayAsTheModel(const std::vector<std::string>& inputs) {
  ForEachStepLevel([&] {
    for (const TWay& way : Ways)
      for (const bool xml : {false, true})
        for (const std::string& input : inputs) {
          if (TooManyFaults()) return;
          ExpectModelsRun(input, xml, way);
        }
  });
}

TEST(ModelTest, TheCasesConvertAsTheModelEveryWay) {
  const std::vector<std::string> inputs = CaseInputs();
  ASSERT_GT(inputs.size(), 40u) << "the cases were not found";
  ExpectEachWayAsTheModel(inputs);
}

// The documents that a parser reads after the program (tests/cases/xml).
TEST(ModelTest, TheXmlCorpusConvertsAsTheModelEveryWay) {
  const std::vector<std::string> inputs = CaseInputs(VANDREL_CASES "/xml", ".xml");
  ASSERT_GT(inputs.size(), 30u) << "the documents were not found";
  ExpectEachWayAsTheModel(inputs);
}

TEST(ModelTest, MadeFilesConvertAsTheModelEveryWay) {
  const std::vector<std::string> inputs = MadeInputs(2027, 150, 700);
  ExpectEachWayAsTheModel(inputs);
}

TEST(ModelTest, MostlyPlainFilesConvertAsTheModelEveryWay) {
  const std::vector<std::string> inputs = MadeInputs(1251, 60, 3000, PlainPieces);
  ExpectEachWayAsTheModel(inputs);
}

// With --xml, a character that Windows-1251 lacks in each place it can stand in a document:
// kept means a reference reads back as it, else its substitute is written and the run says
// where. Each is held to hand-written bytes, then to the model at every step level, whole
// and across the buffers' edges.
struct TPlaceCase {
  const char* reason;
  std::string input;
  std::string written;  // bytes the output must hold
  uint32_t status;
  std::string note;  // words the notes must hold; empty: no notes
};

const std::vector<TPlaceCase> PlaceCases = {
    {"text", "<a>5 R</a>\n", "<a>5 &#8381;</a>", 0, ""},
    {"attribute value in double quotes", "<a b=\"R\"/>\n", "b=\"&#8381;\"", 0, ""},
    {"attribute value in single quotes", "<a b='R'/>\n", "b='&#8381;'", 0, ""},
    {"a value holds the other quote and >", "<a b='\">R'/>\n", "b='\">&#8381;'", 0, ""},
    {"a value over two lines", "<a b=\"x\nR\"/>\n", "\r\n&#8381;\"/>", 0, ""},
    {"element name", "<KK/>\n", "<?\?/>", 2,
     "заменены там, где ссылка &#N; невозможна, первый — U+04B0 Ұ в имени элемента в строке 1"},
    {"end tag's name", "<a></aK>\n", "</a?>", 2, "заменён в имени элемента в строке 1"},
    {"element name after a line end in the tag", "<a\nb=\"1\"\nK=\"2\"/>\n", "\r\n?=\"2\"", 2,
     "в имени атрибута в строке 3"},
    {"attribute name", "<a K=\"1\"/>\n", "<a ?=\"1\"/>", 2, "заменён в имени атрибута в строке 1"},
    {"a name after a space after <", "< K=\"1\"/>\n", "< ?=\"1\"/>", 2, "в имени атрибута"},
    {"attribute name after a value", "<a b=\"1\"cK='2'/>\n", "c?='2'", 2, "в имени атрибута"},
    {"text after a tag that <> closes, quotes in it", "<a x<>'1'R</a>\n", "'1'&#8381;</a>", 0, ""},
    {"comment", "<a><!-- R --></a>\n", "<!-- ? -->", 2, "заменён в комментарии в строке 1"},
    {"comment over lines", "<a><!--\nx\nR-->\n</a>\n", "\r\n?-->", 2, "в комментарии в строке 3"},
    {"text after a comment with dashes in it", "<a><!-- a-b- -->R</a>\n", "-->&#8381;</a>", 0, ""},
    {"processing instruction", "<a><?pi R?></a>\n", "<?pi ?\?>", 2,
     "заменён в инструкции обработки в строке 1"},
    {"text after an instruction with ? and > in it", "<a><?pi a?b>c?>R</a>\n", "?>&#8381;</a>", 0,
     ""},
    {"CDATA", "<a><![CDATA[5 R]]></a>\n", "<![CDATA[5 ]]>&#8381;<![CDATA[]]></a>", 0, ""},
    {"CDATA with ] and ]> in it", "<a><![CDATA[a]b]>R]]></a>\n",
     "<![CDATA[a]b]>]]>&#8381;<![CDATA[]]></a>", 0, ""},
    {"CDATA, a character in four bytes", "<a><![CDATA[\xF0\x9F\x98\x80]]></a>\n",
     "<![CDATA[]]>&#128512;<![CDATA[]]>", 0, ""},
    {"text after CDATA", "<a><![CDATA[<b>]]>R</a>\n", "]]>&#8381;</a>", 0, ""},
    {"the XML declaration", "<?xml version=\"1.0\" R?>\n<a/>\n", " ?\?>", 2,
     "в объявлении XML в строке 1"},
    {"an instruction whose target begins with xml", "<a><?xmlR?></a>\n", "<?xml?", 2,
     "в инструкции обработки"},
    {"system literal", "<!DOCTYPE a SYSTEM \"R.dtd\">\n<a/>\n", "\"?.dtd\"", 2,
     "в системном или публичном идентификаторе в строке 1"},
    {"public literal", "<!DOCTYPE a PUBLIC \"-//R\" \"a.dtd\">\n<a/>\n", "\"-//?\"", 2,
     "в системном или публичном идентификаторе"},
    {"the document type's name", "<!DOCTYPE K>\n<K/>\n", "<!DOCTYPE ?>", 2,
     "в объявлении типа документа в строке 1"},
    {"entity value", "<!DOCTYPE a [<!ENTITY e \"R\">]>\n<a>&e;</a>\n", "\"&#8381;\"", 0, ""},
    {"entity value in single quotes, over lines",
     "<!DOCTYPE a [\n<!ENTITY e\n'x R'>\n]>\n<a>&e;</a>\n", "'x &#8381;'", 0, ""},
    {"an external entity's system literal", "<!DOCTYPE a [<!ENTITY e SYSTEM \"R.xml\">]>\n<a/>\n",
     "\"?.xml\"", 2, "в системном или публичном идентификаторе"},
    {"attribute-list default", "<!DOCTYPE a [<!ATTLIST a b CDATA \"R\">]>\n<a/>\n", "\"&#8381;\"",
     0, ""},
    {"a name in an element type declaration", "<!DOCTYPE a [<!ELEMENT K ANY>]>\n<a/>\n",
     "<!ELEMENT ? ANY>", 2, "в объявлении типа документа"},
    {"comment in the internal subset", "<!DOCTYPE a [<!-- R -->]>\n<a/>\n", "<!-- ? -->", 2,
     "в комментарии"},
    {"instruction in the internal subset", "<!DOCTYPE a [<?pi R?>]>\n<a/>\n", "<?pi ?\?>", 2,
     "в инструкции обработки"},
    {"text after a document type with a subset", "<!DOCTYPE a [<!ENTITY e \"]>\">]>\n<a>R</a>\n",
     "<a>&#8381;</a>", 0, ""},
    {"a letter composed in a name is no loss", "<\xD0\xB8\xCC\x86/>\n", "<\xE9/>", 0, ""},
    {"an entity reference's name in text", "<a>x &aK; R</a>\n", "x &a?; &#8381;</a>", 2,
     "в имени ссылки на сущность в строке 1"},
    {"an entity reference's name in a value", "<a b='&K;'/>\n", "b='&?;'", 2,
     "в имени ссылки на сущность"},
    {"an entity reference's name in an entity value", "<!DOCTYPE a [<!ENTITY e \"&K;\">]>\n<a/>\n",
     "\"&?;\"", 2, "в имени ссылки на сущность"},
    {"after references: text again", "<a>&amp;R&#38;R&K</a>\n", "&amp;&#8381;&#38;&#8381;&?</a>", 2,
     "в имени ссылки на сущность"},
    {"a line that does not decode leaves no markup open", "<a>\n<!-- \xFF\n<b>R</b></a>\n",
     "<b>&#8381;</b>", 2, "не в кодировке UTF-8"},
};

// Every way, and a line longer than is held at small capacities, in each way a long line
// takes.
std::vector<TWay> WaysAndLongLinesInSmallBuffers() {
  std::vector<TWay> ways = Ways;
  for (uint32_t capacity : {2u, 3u, 4u, 6u}) {
    ways.push_back({"straight out", true, capacity, 1, platform::ftDisk});
    ways.push_back({"read again", true, capacity, 1, platform::ftDisk, platform::ftPipe});
    ways.push_back({"held from a pipe", true, capacity, 1, platform::ftPipe});
  }
  return ways;
}

// The case's bytes: R stands for U+20BD, K for U+04B0, neither in Windows-1251.
std::string PlaceInput(const std::string& text) {
  std::string bytes;
  for (const char c : text)
    bytes += c == 'R' ? "\xE2\x82\xBD" : c == 'K' ? "\xD2\xB0" : std::string(1, c);
  return bytes;
}

TEST(ModelTest, EachPlaceOfACharacterWithoutAFormAsWrittenAndAsTheModel) {
  for (const TPlaceCase& row : PlaceCases) {
    SCOPED_TRACE(row.reason);
    const std::string input = PlaceInput(row.input);
    const model::TRun expected = model::Convert(input, true);
    EXPECT_EQ(expected.status, row.status);
    EXPECT_NE(expected.output.find(row.written), std::string::npos) << Shown(expected.output);
    if (row.note.empty())
      EXPECT_EQ(expected.standardError, "");
    else
      EXPECT_NE(expected.standardError.find(row.note), std::string::npos) << expected.standardError;
  }
  const std::vector<TWay> ways = WaysAndLongLinesInSmallBuffers();
  ForEachStepLevel([&] {
    for (const TPlaceCase& row : PlaceCases) {
      SCOPED_TRACE(row.reason);
      // Whole, and moved along so that the place meets each buffer edge.
      for (size_t shift = 0; shift < 8; ++shift) {
        const std::string input = std::string(shift, ' ') + PlaceInput(row.input);
        for (const TWay& way : ways) {
          if (TooManyFaults()) return;
          ExpectModelsRun(input, true, way);
          ExpectModelsRun(input, false, way);
        }
      }
    }
  });
}

// Line 1's declaration over lines: with --xml read as XML reads it, up to the line that
// closes it within the bound, and rewritten across them; by default left as it is, and
// told of. Each is held to hand-written bytes, then to the model at every step level and
// every way, blanks put inside it so that its parts meet each buffer edge.
struct TDeclarationCase {
  const char* reason;
  std::string input;  // "<?xml" opens it; the blanks go after that
  bool xml;
  std::string written;  // bytes the output must hold
  uint32_t status;
  bool note;  // the note of a declaration left open
};

const std::string Version = "<?xml version=\"1.0\"";
const std::string Bound(4096 - Version.size() - std::string(" encoding=\"UTF-8\"?>").size(), ' ');

const std::vector<TDeclarationCase> DeclarationCases = {
    {"over two lines", Version + "\n encoding=\"UTF-8\"?>\n<a>\xD1\x8F</a>\n", true,
     Version + "\r\n encoding=\"windows-1251\"?>\r\n<a>\xFF</a>\r\n", 0, false},
    {"over two lines, by default", Version + "\n encoding=\"UTF-8\"?>\n<a/>\n", false,
     Version + "\r\n encoding=\"UTF-8\"?>\r\n", 0, true},
    {"over lone CRs, a loose spelling", "<?xml version='1.0'\r\rencoding = 'utf-8'\r?><a/>", true,
     "<?xml version='1.0'\r\n\r\nencoding = 'windows-1251'\r\n?><a/>\r\n", 0, false},
    {"over lone CRs, by default: one line, its CRs dropped",
     "<?xml version='1.0'\r\rencoding = 'utf-8'\r?><a/>", false,
     "<?xml version='1.0'encoding = 'windows-1251'?><a/>\r\n", 0, false},
    {"no encoding: one after the version on line 1", Version + "\r\n standalone=\"yes\"?>\n<a/>",
     true, Version + " encoding=\"windows-1251\"\r\n standalone=\"yes\"?>\r\n<a/>\r\n", 0, false},
    {"a line of it that does not decode", Version + "\n\xFF\n encoding=\"UTF-8\"?>\n<a/>\n", true,
     Version + "\r\n\r\n encoding=\"windows-1251\"?>\r\n", 2, false},
    {"never closed: line 1 as it is rewritten alone",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"\n<a/>\n", true,
     "<?xml version=\"1.0\" encoding=\"windows-1251\"\r\n<a/>\r\n", 0, false},
    {"the input ends inside it", Version + "\n", true, Version + "\r\n", 0, false},
    {"its opening alone on line 1", "<?xml\nversion='1.0'?><a/>", true,
     "<?xml\r\nversion='1.0' encoding=\"windows-1251\"?><a/>\r\n", 0, false},
    {"its opening alone on line 1, by default", "<?xml\r\nversion='1.0'?><a/>", false,
     "<?xml\r\nversion='1.0'?><a/>\r\n", 0, true},
    {"its opening alone, never closed: none added", "<?xml\n<a/>\n", true, "<?xml\r\n<a/>", 0,
     false},
    {"closed at the bound", Version + "\n" + Bound + " encoding=\"UTF-8\"?>\n<a/>\n", true,
     " encoding=\"windows-1251\"?>\r\n<a/>\r\n", 0, false},
    {"closed a byte past the bound: left, and no other added",
     Version + "\n " + Bound + " encoding=\"UTF-8\"?>\n<a/>\n", true,
     Version + "\r\n " + Bound + " encoding=\"UTF-8\"?>\r\n<a/>\r\n", 0, false},
    {"another encoding named on its second line: refused, as on line 1",
     Version + "\n encoding=\"KOI8-R\"?>\n<a>\xD1\x8F</a>\n", true, "", 1, false},
    {"another encoding named on its second line, by default: left open, told",
     Version + "\r\n encoding=\"KOI8-R\"?>\n<a/>\n", false,
     Version + "\r\n encoding=\"KOI8-R\"?>\r\n", 0, true},
    {"another encoding past the look's 128 bytes: not refused, left as it stands",
     Version + "\n" + std::string(120, ' ') + "encoding=\"KOI8-R\"?>\n<a/>\n", true,
     " encoding=\"KOI8-R\"?>\r\n<a/>\r\n", 0, false},
    {"closed on a long line past the bound",
     Version + "\n" + Bound + Bound + " encoding='UTF-8'?>\n", true,
     Bound + " encoding='UTF-8'?>\r\n", 0, false},
};

TEST(ModelTest, ADeclarationOverLinesAsWrittenAndAsTheModel) {
  for (const TDeclarationCase& row : DeclarationCases) {
    SCOPED_TRACE(row.reason);
    const model::TRun expected = model::Convert(row.input, row.xml);
    EXPECT_EQ(expected.status, row.status);
    // Where the bytes are the declaration's own, no other stands before it.
    const size_t at = expected.output.find(row.written);
    EXPECT_NE(at, std::string::npos) << Shown(expected.output);
    if (row.written.compare(0, 5, "<?xml") == 0) {
      EXPECT_EQ(at, 0u) << Shown(expected.output);
    }
    const bool noted = expected.standardError.find("не закрыто") != std::string::npos;
    EXPECT_EQ(noted, row.note) << expected.standardError;
  }
  const std::vector<TWay> ways = WaysAndLongLinesInSmallBuffers();
  ForEachStepLevel([&] {
    for (const TDeclarationCase& row : DeclarationCases) {
      SCOPED_TRACE(row.reason);
      for (size_t shift = 0; shift < 8; ++shift) {
        std::string input = row.input;
        input.insert(5, std::string(shift, ' '));
        for (const TWay& way : ways) {
          if (TooManyFaults()) return;
          ExpectModelsRun(input, row.xml, way);
        }
      }
    }
  });
}

// Markup of every kind in fragments, whose seeded runs put tags, values, comments, CDATA and
// the rest across lines and at every offset of the reader's widest reads, with characters
// Windows-1251 lacks (R, K as in PlaceCases) in each place and in fragments cut anywhere.
const std::vector<TPiece> MarkupPieces = {
    {"a tag's start", "<a b=\""},
    {"a value's end", "R\">"},
    {"text", "x R y"},
    {"an empty element", "<K c='1' d=\"R\"/>"},
    {"an end tag", "</a>"},
    {"an end tag's name", "</aK>"},
    {"a value with the other quote and markup", "<a b='\"<>R'>"},
    {"a tag over lines", "<a\nb=\"1\"\nK=\"R\">"},
    {"an attribute's name", " K="},
    {"a quote", "\""},
    {"an apostrophe", "'"},
    {"a <", "<"},
    {"a >", ">"},
    {"a slash", "/"},
    {"a comment", "<!-- R - -->"},
    {"an instruction", "<?pi R?>"},
    {"CDATA", "<![CDATA[R]]>"},
    {"a document type", "<!DOCTYPE a [<!ENTITY e \"R\">]>"},
    {"Cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8"},
    {"LF", "\n"},
    {"CR LF", "\r\n"},
    {"a CR after <", "<\r!-- R -->"},
};

TEST(ModelTest, MadeMarkupConvertsAsTheModelEveryWay) {
  std::vector<TPiece> pieces = MarkupPieces;
  for (TPiece& piece : pieces) piece.bytes = PlaceInput(piece.bytes);
  ExpectEachWayAsTheModel(MadeInputs(41, 60, 1200, pieces));
}

// A piece at each offset of a line from its start to past the second buffer edge, and at
// each offset within the steps' widest window, at small capacities and the real one, each
// streamed, straight out, read again and held from a pipe. In three tests, so that they run
// side by side.
void ExpectEachRuleAtEveryPlace(const std::vector<uint32_t>& capacities, bool larger) {
  std::vector<TWay> ways;
  for (const uint32_t capacity : capacities) {
    ways.push_back({"streamed", true, capacity, DefaultHeldLineBytes, platform::ftDisk});
    ways.push_back({"straight out", true, capacity, 1, platform::ftDisk});
    ways.push_back({"read again", true, capacity, 1, platform::ftDisk, platform::ftPipe});
    ways.push_back({"held from a pipe", true, capacity, 1, platform::ftPipe});
  }
  if (larger) {
    ways.push_back({"streamed, capacity 4096", true, 4096, DefaultHeldLineBytes, platform::ftDisk});
    ways.push_back({"reads nothing again", false, 128, 1, platform::ftDisk, platform::ftPipe});
  }
  ForEachStepLevel([&] {
    for (const TWay& way : ways) {
      const size_t last = way.capacity >= 128 ? 140 : 2 * way.capacity + 8;
      const size_t first = way.capacity == 128 ? 118 : 0;
      for (const TPiece& piece : Pieces) {
        for (size_t offset = first; offset <= last; ++offset) {
          if (TooManyFaults()) return;
          // Cyrillic around the piece, so that the steps' fast windows meet it; on line 1 at
          // every third offset, for its own rules; at every third after a line 1 longer than
          // the look at it takes in, so that the piece meets the edges of the buffers after.
          std::string input = offset % 3 == 0 ? ""
                              : offset % 3 == 1
                                  ? "<a>\n"
                                  : "<a>" + std::string(ChannelBufferSize, 'x') + "\n";
          const size_t start = input.size() + offset;
          while (input.size() < start)
            input += start - input.size() >= 2 && input.size() % 3 != 0 ? "\xD0\x96" : "x";
          input += piece.bytes + "\xD0\xAF\xD0\xAF tail\r\nnext line\n";
          SCOPED_TRACE(testing::Message()
                       << piece.name << " at " << offset << ", capacity " << way.capacity);
          for (const bool xml : {false, true}) ExpectModelsRun(input, xml, way);
        }
      }
    }
  });
}

TEST(ModelTest, EachRuleAtEveryPlaceAcrossTheEdgesOfTinyBuffers) {
  ExpectEachRuleAtEveryPlace({1, 2, 3, 4}, false);
}

TEST(ModelTest, EachRuleAtEveryPlaceAcrossTheEdgesOfSmallBuffers) {
  ExpectEachRuleAtEveryPlace({5, 6, 7}, false);
}

TEST(ModelTest, EachRuleAtEveryPlaceAcrossTheEdgesOfRealBuffers) {
  ExpectEachRuleAtEveryPlace({128}, true);
}

}  // namespace
