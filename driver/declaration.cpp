// vandrel: the declaration rewrite of line 1.
#include "driver/declaration.h"

#include <cstddef>
#include <optional>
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

enum TAttributeRead : uint8_t { arFound, arEnd, arUnreadable };

// Reads the pseudo-attribute of the declaration text that starts at p, blanks before it
// skipped, and moves p past it. arEnd when only blanks are left.
TAttributeRead ReadPseudoAttribute(std::string_view text, size_t& p, TPseudoAttribute& attribute) {
  while (p < text.size() && IsBlank(text[p])) ++p;
  if (p == text.size()) return arEnd;
  const size_t nameStart = p;
  while (p < text.size() && IsNameChar(text[p])) ++p;
  if (p == nameStart) return arUnreadable;
  const std::string_view name = text.substr(nameStart, p - nameStart);
  while (p < text.size() && IsBlank(text[p])) ++p;
  if (p == text.size() || text[p] != '=') return arUnreadable;
  ++p;
  while (p < text.size() && IsBlank(text[p])) ++p;
  if (p == text.size() || (text[p] != '"' && text[p] != '\'')) return arUnreadable;
  const char quote = text[p++];
  const size_t valueEnd = text.find(quote, p);
  if (valueEnd == std::string_view::npos) return arUnreadable;
  attribute = {name, p, valueEnd};
  p = valueEnd + 1;
  return arFound;
}

// Parsers take UTF8 for UTF-8 too, and would misread the output just the same.
bool NamesUtf8(std::string_view encoding) {
  return EqualsIgnoringCase(encoding, "UTF-8") || EqualsIgnoringCase(encoding, "UTF8");
}

// Rewrites the declaration that ends at closing when it declares UTF-8 in a spelling the
// exact search does not catch. A declaration that cannot be read is left alone.
void RewriteLooseDeclaration(AnsiText& line, size_t closing) {
  const std::string_view text(line.data(), closing);
  bool haveVersion = false;
  TPseudoAttribute version{};
  TPseudoAttribute attribute{};
  size_t p = Opening.size();
  for (;;) {
    const TAttributeRead read = ReadPseudoAttribute(text, p, attribute);
    if (read == arEnd) break;
    if (read == arUnreadable) return;
    const std::string_view name = attribute.name;
    if (name == "encoding") {
      const std::string_view value =
          text.substr(attribute.valueStart, attribute.valueEnd - attribute.valueStart);
      if (NamesUtf8(value)) line.replace(attribute.valueStart, value.size(), "windows-1251");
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

// The encoding that the declaration opening line names, where it can be read; empty when
// there is no declaration, it names none, or it is cut short before its encoding is read.
std::optional<std::string_view> DeclaredEncoding(std::string_view line) {
  if (!OpensWithDeclaration(line)) return std::nullopt;
  const size_t closing = line.find("?>", Opening.size());
  const std::string_view text = line.substr(0, closing);
  TPseudoAttribute attribute{};
  size_t p = Opening.size();
  while (ReadPseudoAttribute(text, p, attribute) == arFound) {
    if (attribute.name == "encoding")
      return text.substr(attribute.valueStart, attribute.valueEnd - attribute.valueStart);
  }
  return std::nullopt;
}

}  // namespace

bool OpensWithDeclaration(std::string_view line) {
  static_assert(DeclarationOpeningSize == Opening.size() + 1, "the opening and a blank");
  return line.compare(0, Opening.size(), Opening) == 0 && line.size() > Opening.size() &&
         IsBlank(line[Opening.size()]);
}

// A declaration, or any other processing instruction, opens with "<?": no such markup.
bool OpensWithUndeclaredMarkup(std::string_view line) {
  if (line.size() < 2 || line[0] != '<') return false;
  const unsigned char next = static_cast<unsigned char>(line[1]);
  const bool letter = (next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z');
  return letter || next == '_' || next == ':' || next == '!' || next > 0x7F;
}

size_t DeclarationClosing(std::string_view line) {
  return OpensWithDeclaration(line) ? line.find("?>", Opening.size()) : AnsiText::npos;
}

TNotUtf8Sign FindNotUtf8Sign(std::string_view line) {
  TNotUtf8Sign found;
  // The marks of UTF-32 first: UTF-32LE's begins with UTF-16LE's.
  static constexpr struct {
    std::string_view bytes;
    TNotUtf8Kind kind;
  } Marks[] = {
      {std::string_view("\xFF\xFE\0\0", 4), nuUtf32LeMark},
      {std::string_view("\0\0\xFE\xFF", 4), nuUtf32BeMark},
      {"\xFF\xFE", nuUtf16LeMark},
      {"\xFE\xFF", nuUtf16BeMark},
  };
  for (const auto& mark : Marks) {
    if (line.compare(0, mark.bytes.size(), mark.bytes) == 0) {
      found.kind = mark.kind;
      return found;
    }
  }
  // UTF-16 and UTF-32 without a mark: ASCII text has a 0 byte beside every character.
  if (line.find('\0') != std::string_view::npos) {
    found.kind = nuNulByte;
    return found;
  }
  if (line.compare(0, ByteOrderMark.size(), ByteOrderMark) == 0)
    line.remove_prefix(ByteOrderMark.size());
  const std::optional<std::string_view> encoding = DeclaredEncoding(line);
  if (!encoding || NamesUtf8(*encoding) || EqualsIgnoringCase(*encoding, "US-ASCII") ||
      EqualsIgnoringCase(*encoding, "ASCII"))
    return found;
  found.kind = nuDeclared;
  found.encoding = *encoding;
  return found;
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
