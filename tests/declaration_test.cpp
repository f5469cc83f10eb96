// vandrel: tests of the rewrite of line 1's declaration.
#include "driver/declaration.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "driver/messages.h"

namespace {

// The rewrite as first written, on the whole line at once: the slow, obvious model that the
// one-pass scan is compared with.
namespace reference {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Only ASCII letters, digits and four signs count. A byte of 0x80 or above, such as the D0 9F
// among the random parts, is no name character: it ends a name or leaves it empty, and the
// declaration then counts as unreadable.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' || c == '.' ||
         c == ':' || (c >= '0' && c <= '9');
}

// Takes a copy, so folding to upper case leaves the caller's value as spelled. The whole value
// must match: utf8 becomes UTF8 and is accepted, x-UTF8 is not.
bool NamesUtf8(std::string value) {
  for (char& c : value)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return value == "UTF-8" || value == "UTF8";
}

// Changes line at most once, in place. The exact text searched is tried first; where it does not
// stand before the limit, a declaration closed on the line is read attribute by attribute, and a
// departure from that grammar returns with line as it came.
void Rewrite(std::string& line, const std::string& searched) {
  // The size test guards line[5], and the blank asked for there keeps out a longer name such as
  // xml-stylesheet.
  const bool opens = line.compare(0, 5, "<?xml") == 0 && line.size() > 5 && IsBlank(line[5]);
  const size_t closing = opens ? line.find("?>", 5) : std::string::npos;
  const size_t p = line.find(searched);
  // The first "?>" of a declaration bounds the search, so the exact text in the content after it
  // is left alone. Without a closed declaration the whole line may be searched.
  const size_t searchEnd = closing != std::string::npos ? closing : line.size();
  // p is the first occurrence in the whole line, so when it lies past the limit there is none
  // before it, and one search is enough. In the usual declaration with version 1.0, p is 20, the
  // searched text is 16 bytes long and the closing stands at 36: the two sides are equal, and the
  // match must still count.
  if (p != std::string::npos && p + searched.size() <= searchEnd) {
    line.replace(p, searched.size(), ReplacementDeclaration);
    return;
  }
  if (closing == std::string::npos) return;
  // Cut before the closing, so a quote opened in the declaration cannot find its partner in the
  // content after it. A "?>" inside a value cuts there too, and that value then has no closing
  // quote.
  const std::string text = line.substr(0, closing);
  bool haveVersion = false;
  size_t versionEnd = 0;
  size_t i = 5;
  for (;;) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    // The one way out of the loop that leads to the insertion: the text was read to its end
    // without meeting an encoding.
    if (i == text.size()) break;
    const size_t nameStart = i;
    while (i < text.size() && IsNameChar(text[i])) ++i;
    if (i == nameStart) return;
    const std::string name = text.substr(nameStart, i - nameStart);
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i == text.size() || text[i] != '=') return;
    ++i;
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i == text.size() || (text[i] != '"' && text[i] != '\'')) return;
    const char quote = text[i++];
    const size_t valueEnd = text.find(quote, i);
    if (valueEnd == std::string::npos) return;
    const std::string value = text.substr(i, valueEnd - i);
    // The first encoding settles the outcome whatever it names: KOI8-R stays, and no second
    // encoding is added beside it. The comparison heeds case, so ENCODING is treated as an unknown
    // name.
    if (name == "encoding") {
      // text is a prefix of line, and line is still unchanged here, so i means the same place in
      // both. Only the characters between the quotes go, which keeps the quotes and the blanks
      // around the equals sign.
      if (NamesUtf8(value)) line.replace(i, value.size(), "windows-1251");
      return;
    }
    // A second version fails this test and then counts as an unknown name below, so the reading
    // gives up. A standalone may come before or after the version, and more than once.
    if (name == "version" && !haveVersion) {
      haveVersion = true;
      versionEnd = valueEnd;
    } else if (name != "standalone") {
      return;
    }
    i = valueEnd + 1;
  }
  // The insertion goes right after the version's closing quote. With version="1.0" as the only
  // attribute after one blank, that quote is at 18, so the new text starts at 19, ahead of "?>". A
  // standalone that follows keeps its own blank and comes after the encoding. A declaration with
  // no version gets nothing.
  if (haveVersion) line.insert(versionEnd + 1, " " + std::string(ReplacementDeclaration));
}

// The encoding that the refusal reads from a declaration opening line: the value of the
// first attribute named encoding, every other name passed over, up to the first "?>" or
// the line's end; none where the text cannot be read that far.
std::optional<std::string> DeclaredEncoding(const std::string& line) {
  if (!(line.compare(0, 5, "<?xml") == 0 && line.size() > 5 && IsBlank(line[5]))) return {};
  // Without a closing, find gives npos and substr takes the whole line, so an encoding in a
  // declaration left open is still found, where the rewrite's loose reading would not start.
  const std::string text = line.substr(0, line.find("?>", 5));
  for (size_t i = 5;;) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    const size_t nameStart = i;
    while (i < text.size() && IsNameChar(text[i])) ++i;
    if (i == nameStart) return {};
    const std::string name = text.substr(nameStart, i - nameStart);
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i == text.size() || text[i] != '=') return {};
    ++i;
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i == text.size() || (text[i] != '"' && text[i] != '\'')) return {};
    const char quote = text[i++];
    const size_t valueEnd = text.find(quote, i);
    // A value cut short counts as none: encoding="KOI at the line's end gives no encoding.
    if (valueEnd == std::string::npos) return {};
    if (name == "encoding") return text.substr(i, valueEnd - i);
    i = valueEnd + 1;
  }
}

// Wider than NamesUtf8: ASCII text is the same bytes in UTF-8, so an input declared ASCII is no
// reason for a refusal, though the rewrite leaves that declaration as it is.
bool NamesUtf8OrAscii(std::string value) {
  for (char& c : value)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return value == "UTF-8" || value == "UTF8" || value == "US-ASCII" || value == "ASCII";
}

}  // namespace reference

// The scan fed line in pieces of size bytes, no more once it has decided, its change made.
std::string ScannedInPieces(const std::string& line, size_t size) {
  const std::string searched = "encoding=\"UTF-8\"";
  TDeclarationScan scan(searched);
  // size must be above 0, or the loop would never advance. Stopping at Decided tests that the
  // decision holds without the rest of the line, since Finish then sees none of it. An empty line
  // reaches Finish with no Put at all.
  for (size_t at = 0; at < line.size() && !scan.Decided(); at += size)
    scan.Put(line.data() + at, std::min(size, line.size() - at));
  const TDeclarationEdit edit = scan.Finish();
  std::string rewritten = line;
  // An empty with stands for no change, and at and length are then not used. Otherwise at counts
  // from the start of the line, not of the last piece.
  if (!edit.with.empty()) rewritten.replace(edit.at, edit.length, edit.with);
  return rewritten;
}

// Lines made of the pieces a declaration is made of, in any order, against the model, the
// scan fed whole and in pieces of every small size (each boundary falls everywhere).
TEST(TDeclarationScan, MakesTheChangeOfTheWholeLineRewriteInPiecesOfAnySize) {
  // Beside whole tokens the parts hold broken ones: ver begins a known name, ? and > make a
  // closing only when they meet, and the 16 letters from a to p are longer than version, encoding
  // or standalone.
  const std::vector<std::string> parts = {"<?xml",
                                          " ",
                                          "\r",
                                          "\t",
                                          "version",
                                          "encoding",
                                          "standalone",
                                          "=",
                                          "\"",
                                          "'",
                                          "UTF-8",
                                          "utf8",
                                          "1.0",
                                          "?>",
                                          "?",
                                          ">",
                                          "<a>",
                                          "KOI8-R",
                                          "x",
                                          "-",
                                          "\xD0\x9F",
                                          "ver",
                                          "encoding=\"UTF-8\"",
                                          "encoding='UTF-8'",
                                          "version=\"1.0\"",
                                          "abcdefghijklmnop",
                                          "standalone='no'",
                                          "x='1'"};
  // The seed is fixed, and the numbers are cut down by plain remainders: the standard fixes what
  // mt19937 gives but not what its distributions make of it, so each run builds the same lines.
  std::mt19937 random(26);
  std::vector<std::string> lines = {
      "", "<?xml", "<?xml ", "<?xml ?>", "<?xml?>", "<?xml version=\"1.0\"?>encoding=\"UTF-8\""};
  for (int n = 0; n < 3000; ++n) {
    // Every other line opens as a declaration. Random parts alone would seldom put that opening
    // first, and the attribute reading would be little tried.
    std::string line = n % 2 == 0 ? "<?xml " : "";
    const int count = static_cast<int>(random() % 14);
    for (int k = 0; k < count; ++k) line += parts[random() % parts.size()];
    lines.push_back(line);
  }
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    std::string expected = line;
    reference::Rewrite(expected, "encoding=\"UTF-8\"");
    std::string whole = line;
    RewriteDeclaration(whole, "encoding=\"UTF-8\"");
    EXPECT_EQ(whole, expected);
    for (size_t size = 1; size <= 7; ++size) EXPECT_EQ(ScannedInPieces(line, size), expected);
    // The refusal reads the same grammar, and passes over names the rewrite settles on.
    const std::optional<std::string> encoding = reference::DeclaredEncoding(line);
    // No line here holds a byte 0 or a byte-order mark, so the sign can only be a declared
    // encoding or none.
    const TNotUtf8Sign sign = FindNotUtf8Sign(line);
    if (encoding && !reference::NamesUtf8OrAscii(*encoding)) {
      EXPECT_EQ(sign.kind, nuDeclared);
      EXPECT_EQ(sign.encoding, *encoding);
    } else {
      EXPECT_EQ(sign.kind, nuNone);
    }
  }
}

struct TDeclarationCase {
  const char* reason;
  std::string line;
  std::string rewritten;
};

TEST(RewriteDeclaration, MakesLineOneNameWindows1251) {
  const std::vector<TDeclarationCase> cases = {
      {"the usual declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
       "<?xml version=\"1.0\" encoding=\"windows-1251\"?>"},
      {"anywhere in the line", "<a b='1'>encoding=\"UTF-8\"</a>",
       "<a b='1'>encoding=\"windows-1251\"</a>"},
      {"only the first occurrence", "encoding=\"UTF-8\" encoding=\"UTF-8\"",
       "encoding=\"windows-1251\" encoding=\"UTF-8\""},
      {"after a declaration the exact text is content, the loose spelling is rewritten",
       "<?xml version='1.0' encoding='utf-8'?><!-- encoding=\"UTF-8\" -->",
       "<?xml version='1.0' encoding='windows-1251'?><!-- encoding=\"UTF-8\" -->"},
      {"a one-line document: the element's text stays",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><a>encoding=\"UTF-8\"</a>",
       "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a>encoding=\"UTF-8\"</a>"},
      {"the exact text in the declaration, again after it",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>encoding=\"UTF-8\"</a>",
       "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a>encoding=\"UTF-8\"</a>"},
      {"a declaration naming no encoding gets one; the text after it stays",
       "<?xml version=\"1.0\"?><a b='encoding=\"UTF-8\"'/>",
       "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a b='encoding=\"UTF-8\"'/>"},
      {"a declaration naming another encoding: nothing after it changes",
       "<?xml version=\"1.0\" encoding=\"KOI8-R\"?><a>encoding=\"UTF-8\"</a>",
       "<?xml version=\"1.0\" encoding=\"KOI8-R\"?><a>encoding=\"UTF-8\"</a>"},
      {"an unreadable declaration: nothing after it changes",
       "<?xml version=1.0?><a>encoding=\"UTF-8\"</a>",
       "<?xml version=1.0?><a>encoding=\"UTF-8\"</a>"},
      {"a declaration not closed on the line: the first exact text anywhere",
       "<?xml version=\"1.0\" <a>encoding=\"UTF-8\"</a>",
       "<?xml version=\"1.0\" <a>encoding=\"windows-1251\"</a>"},
      {"no declaration at the start: the first exact text anywhere",
       "<?xml-stylesheet href='a.xsl'?><a>encoding=\"UTF-8\"</a>",
       "<?xml-stylesheet href='a.xsl'?><a>encoding=\"windows-1251\"</a>"},
      {"lower case value", "<?xml version=\"1.0\" encoding=\"utf-8\"?>",
       "<?xml version=\"1.0\" encoding=\"windows-1251\"?>"},
      {"single quotes", "<?xml version='1.0' encoding='UTF-8' standalone='yes'?>",
       "<?xml version='1.0' encoding='windows-1251' standalone='yes'?>"},
      {"blanks around the equals sign", "<?xml version=\"1.0\" encoding = \"Utf-8\" ?><r/>",
       "<?xml version=\"1.0\" encoding = \"windows-1251\" ?><r/>"},
      {"UTF8 without the hyphen, which parsers read as UTF-8 too",
       "<?xml version=\"1.0\" encoding=\"utf8\"?><a>encoding=\"UTF-8\"</a>",
       "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a>encoding=\"UTF-8\"</a>"},
      {"UTF8 in capitals, single quotes", "<?xml version='1.0' encoding='UTF8'?>",
       "<?xml version='1.0' encoding='windows-1251'?>"},
      {"a name that only holds UTF8 stays", "<?xml version=\"1.0\" encoding=\"x-UTF8\"?>",
       "<?xml version=\"1.0\" encoding=\"x-UTF8\"?>"},
      {"tab as a blank", "<?xml\tversion=\"1.0\"\tencoding=\"utf-8\"?>",
       "<?xml\tversion=\"1.0\"\tencoding=\"windows-1251\"?>"},
      {"no encoding means UTF-8", "<?xml version=\"1.0\"?><root/>",
       "<?xml version=\"1.0\" encoding=\"windows-1251\"?><root/>"},
      {"no encoding, standalone kept after it", "<?xml version='1.0' standalone='no' ?>",
       "<?xml version='1.0' encoding=\"windows-1251\" standalone='no' ?>"},
      {"another encoding stays", "<?xml version=\"1.0\" encoding=\"ISO-8859-5\"?>",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-5\"?>"},
      {"UTF-16 stays", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>",
       "<?xml version=\"1.0\" encoding=\"UTF-16\"?>"},
      {"not a declaration", "<root encoding='utf-8'/>", "<root encoding='utf-8'/>"},
      {"declaration not at the start", " <?xml version=\"1.0\"?>", " <?xml version=\"1.0\"?>"},
      {"a processing instruction named otherwise", "<?xml-stylesheet href='a.xsl'?>",
       "<?xml-stylesheet href='a.xsl'?>"},
      {"declaration not closed on the line", "<?xml version=\"1.0\"", "<?xml version=\"1.0\""},
      {"unreadable declaration", "<?xml version=1.0?>", "<?xml version=1.0?>"},
      {"declaration without a version", "<?xml standalone='yes'?>", "<?xml standalone='yes'?>"},
      {"a name XML's declaration does not know: the rewrite leaves it all",
       "<?xml version=\"1.0\" x=\"1\" encoding=\"utf-8\"?>",
       "<?xml version=\"1.0\" x=\"1\" encoding=\"utf-8\"?>"},
      {"upper-case attribute name is not the encoding",
       "<?xml version=\"1.0\" ENCODING=\"utf-8\"?>", "<?xml version=\"1.0\" ENCODING=\"utf-8\"?>"},
      {"plain text", "hello", "hello"},
      {"empty line", "", ""},
  };
  for (const TDeclarationCase& row : cases) {
    SCOPED_TRACE(row.reason);
    std::string line = row.line;
    RewriteDeclaration(line, "encoding=\"UTF-8\"");
    EXPECT_EQ(line, row.rewritten);
  }
}

// What line 1 shows of an input that is not UTF-8, with the encoding a declaration names.
TEST(FindNotUtf8Sign, TellsMarksByteZeroAndDeclaredEncodings) {
  // Rows that hold a byte 0 give their length, since a string made from the literal alone would
  // stop at that byte. A whole mark goes before a shorter one and before the byte 0: FF FE 00 00
  // is UTF-32LE, while 00 00 without the rest of its mark is only a byte 0.
  const struct {
    const char* reason;
    std::string line;
    TNotUtf8Kind kind;
    // As the line spells it, with case, blanks and inner quotes kept; empty for every kind but
    // nuDeclared.
    std::string encoding;
  } rows[] = {
      {"UTF-32LE's mark before UTF-16LE's, which begins it", std::string("\xFF\xFE\0\0", 4),
       nuUtf32LeMark, ""},
      {"UTF-16LE's mark", "\xFF\xFE<", nuUtf16LeMark, ""},
      {"UTF-16LE's mark alone", "\xFF\xFE", nuUtf16LeMark, ""},
      {"UTF-32BE's mark", std::string("\0\0\xFE\xFF", 4), nuUtf32BeMark, ""},
      {"UTF-16BE's mark", "\xFE\xFF", nuUtf16BeMark, ""},
      {"a byte 0 anywhere", std::string("<a>\0", 4), nuNulByte, ""},
      {"two bytes of a UTF-32BE mark are a byte 0", std::string("\0\0", 2), nuNulByte, ""},
      {"another encoding", "<?xml version=\"1.0\" encoding=\"cp866\"?>", nuDeclared, "cp866"},
      {"after the UTF-8 mark", "\xEF\xBB\xBF<?xml version='1.0' encoding='KOI8-R'?><a/>",
       nuDeclared, "KOI8-R"},
      {"not closed on the line", "<?xml version=\"1.0\" encoding=\"UTF-16\"", nuDeclared, "UTF-16"},
      {"UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", nuNone, ""},
      {"utf8", "<?xml version=\"1.0\" encoding='utf8'?>", nuNone, ""},
      {"US-ASCII in any case", "<?xml version=\"1.0\" encoding=\"us-ascii\"?>", nuNone, ""},
      {"ASCII", "<?xml version=\"1.0\" encoding=\"ASCII\"?>", nuNone, ""},
      {"no encoding", "<?xml version=\"1.0\"?>", nuNone, ""},
      {"an encoding cut short", "<?xml version=\"1.0\" encoding=\"KOI", nuNone, ""},
      {"an unreadable declaration", "<?xml version=1.0 encoding=\"KOI8-R\"?>", nuNone, ""},
      // The refusal passes over names that no declaration has, where the rewrite stops.
      {"after a name no declaration has", "<?xml version=\"1.0\" x='1' encoding=\"KOI8-R\"?>",
       nuDeclared, "KOI8-R"},
      {"after a name longer than any a declaration has",
       "<?xml version=\"1.0\" abcdefghijklmnopqrstuvwxyz='1' encoding=\"KOI8-R\"?>", nuDeclared,
       "KOI8-R"},
      {"the first of two encodings", "<?xml encoding=\"cp1251\" encoding=\"UTF-8\"?>", nuDeclared,
       "cp1251"},
      {"an encoding before the version", "<?xml encoding='cp866' version='1.0'?>", nuDeclared,
       "cp866"},
      {"a value holding blanks and the other quote", "<?xml version=\"1.0\" encoding=' a\"b '?>",
       nuDeclared, " a\"b "},
      {"the encoding after the closing", "<?xml version=\"1.0\"?><a encoding=\"KOI8-R\"/>", nuNone,
       ""},
      {"a UTF-8 mark alone", "\xEF\xBB\xBF", nuNone, ""},
      {"a lone FF", "\xFF<a/>", nuNone, ""},
      {"no declaration", "<a encoding=\"KOI8-R\"/>", nuNone, ""},
      {"empty", "", nuNone, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    const TNotUtf8Sign sign = FindNotUtf8Sign(row.line);
    EXPECT_EQ(sign.kind, row.kind);
    EXPECT_EQ(sign.encoding, row.encoding);
  }
}

}  // namespace
