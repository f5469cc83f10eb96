// vandrel: tests of the rewrite of line 1's declaration.
#include "driver/declaration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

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

}  // namespace
