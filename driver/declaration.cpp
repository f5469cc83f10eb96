// vandrel: the declaration rewrite of line 1.
#include "driver/declaration.h"

#include <cstddef>
#include <string_view>

#include "driver/messages.h"

namespace {

// The white space of XML.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' || c == '.' ||
         c == ':' || (c >= '0' && c <= '9');
}

bool EqualsIgnoringCase(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// One pseudo-attribute of the declaration: where its value lies, quotes excluded.
struct TPseudoAttribute {
  std::string_view name;
  size_t valueStart;
  size_t valueEnd;
};

constexpr std::string_view Opening = "<?xml";

// Rewrites the declaration that ends at closing when it declares UTF-8 in a spelling the
// exact search does not catch. A declaration that cannot be read is left alone.
void RewriteLooseDeclaration(AnsiText& line, size_t closing) {
  const std::string_view text(line.data(), closing);
  bool haveVersion = false;
  TPseudoAttribute version{};
  size_t p = Opening.size();
  for (;;) {
    while (p < text.size() && IsBlank(text[p])) ++p;
    if (p == text.size()) break;
    const size_t nameStart = p;
    while (p < text.size() && IsNameChar(text[p])) ++p;
    if (p == nameStart) return;
    const std::string_view name = text.substr(nameStart, p - nameStart);
    while (p < text.size() && IsBlank(text[p])) ++p;
    if (p == text.size() || text[p] != '=') return;
    ++p;
    while (p < text.size() && IsBlank(text[p])) ++p;
    if (p == text.size() || (text[p] != '"' && text[p] != '\'')) return;
    const char quote = text[p++];
    const size_t valueEnd = text.find(quote, p);
    if (valueEnd == std::string_view::npos) return;
    const TPseudoAttribute attribute{name, p, valueEnd};
    p = valueEnd + 1;
    if (name == "encoding") {
      const std::string_view value =
          text.substr(attribute.valueStart, valueEnd - attribute.valueStart);
      // Parsers take UTF8 for UTF-8 too, and would misread the output just the same.
      if (EqualsIgnoringCase(value, "UTF-8") || EqualsIgnoringCase(value, "UTF8"))
        line.replace(attribute.valueStart, value.size(), "windows-1251");
      return;  // another encoding stays as declared
    }
    if (name == "version" && !haveVersion) {
      haveVersion = true;
      version = attribute;
    } else if (name != "standalone") {
      return;  // not a declaration XML knows
    }
  }
  // No encoding named: XML reads such a document as UTF-8.
  if (haveVersion) line.insert(version.valueEnd + 1, " " + AnsiText(ReplacementDeclaration));
}

}  // namespace

bool OpensWithDeclaration(std::string_view line) {
  static_assert(DeclarationOpeningSize == Opening.size() + 1, "the opening and a blank");
  return line.compare(0, Opening.size(), Opening) == 0 && line.size() > Opening.size() &&
         IsBlank(line[Opening.size()]);
}

size_t DeclarationClosing(std::string_view line) {
  return OpensWithDeclaration(line) ? line.find("?>", Opening.size()) : AnsiText::npos;
}

void RewriteDeclaration(AnsiText& line, const AnsiText& declarationText) {
  const size_t closing = DeclarationClosing(line);
  const size_t p = line.find(declarationText);
  // With a declaration, only the declaration is the document's to rewrite: the same text in
  // an element or comment after it is content.
  const size_t searchEnd = closing != AnsiText::npos ? closing : line.size();
  if (p != AnsiText::npos && p + declarationText.size() <= searchEnd) {
    line.replace(p, declarationText.size(), ReplacementDeclaration);
    return;
  }
  if (closing != AnsiText::npos) RewriteLooseDeclaration(line, closing);
}
