// vandrel: the declaration rewrite of line 1.
#include "driver/declaration.h"

#include <cstddef>
#include <cstring>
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

constexpr std::string_view Windows1251Value = "windows-1251";
// The attribute inserted after the version where no encoding is named.
const AnsiText InsertedDeclaration = " " + AnsiText(ReplacementDeclaration);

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
  return line.compare(0, Opening.size(), Opening) == 0 && line.size() > Opening.size() &&
         IsBlank(line[Opening.size()]);
}

TDeclarationScan::TDeclarationScan(const AnsiText& searched) : searched_(searched) {}

void TDeclarationScan::Put(const char* bytes, size_t count) {
  size_t i = 0;
  for (; part_ == dpOpening && i < count; ++i) {
    const uint64_t at = position_ + i;
    const char c = bytes[i];
    if (at < Opening.size() ? c != Opening[at] : !IsBlank(c)) part_ = dpNoDeclaration;
    if (at == Opening.size() && part_ == dpOpening) part_ = dpBlanks;
  }
  FindSearched(bytes, count);
  // The declaration's text is what comes before its "?>"; only that is read.
  if (part_ != dpNoDeclaration && closing_ == UINT64_MAX && count > 0) {
    const bool heldQuestion = question_;
    FindClosing(bytes, count);
    if (heldQuestion && closing_ + 1 == position_) {  // the held-back ? was the closing's
      position_ += count;
      return;
    }
    // A '?' held back from the piece before is text after all; a '?' that ends this piece
    // may begin the closing, and is held back in its turn.
    if (heldQuestion) Read("?", 1, position_ - 1);
    const size_t end = closing_ != UINT64_MAX ? static_cast<size_t>(closing_ - position_)
                                              : count - (question_ ? 1 : 0);
    if (i < end) Read(bytes + i, end - i, position_ + i);
  }
  position_ += count;
}

// Looks for the searched text in the piece and across its start.
void TDeclarationScan::FindSearched(const char* bytes, size_t count) {
  const size_t size = searched_.size();
  if (found_ != UINT64_MAX || size == 0 || size > sizeof tail_ / 2) return;
  // An occurrence that begins in the tail ends within size - 1 bytes of the piece.
  char joined[sizeof tail_];
  const size_t head = count < size - 1 ? count : size - 1;
  std::memcpy(joined, tail_, tailSize_);
  std::memcpy(joined + tailSize_, bytes, head);
  const size_t inJoined = std::string_view(joined, tailSize_ + head).find(searched_);
  if (inJoined != std::string_view::npos) {
    found_ = position_ - tailSize_ + inJoined;
    return;
  }
  const size_t inPiece = std::string_view(bytes, count).find(searched_);
  if (inPiece != std::string_view::npos) {
    found_ = position_ + inPiece;
    return;
  }
  // The last size - 1 bytes seen may begin the next occurrence.
  const size_t keep = size - 1;
  if (count >= keep) {
    std::memcpy(tail_, bytes + count - keep, keep);
    tailSize_ = keep;
  } else {
    const size_t old = tailSize_ + count > keep ? tailSize_ + count - keep : 0;
    std::memmove(tail_, tail_ + old, tailSize_ - old);
    std::memcpy(tail_ + tailSize_ - old, bytes, count);
    tailSize_ = tailSize_ - old + count;
  }
}

// Looks for the declaration's "?>", which begins after "<?xml" and so in no byte of it.
void TDeclarationScan::FindClosing(const char* bytes, size_t count) {
  if (count == 0) return;
  const uint64_t first = Opening.size();
  if (question_ && bytes[0] == '>' && position_ - 1 >= first) {
    closing_ = position_ - 1;
    return;
  }
  const size_t skip = position_ < first ? static_cast<size_t>(first - position_) : 0;
  if (skip < count) {
    const size_t at = std::string_view(bytes, count).find("?>", skip);
    if (at != std::string_view::npos) {
      closing_ = position_ + at;
      return;
    }
  }
  question_ = bytes[count - 1] == '?' && position_ + count - 1 >= first;
}

// Reads bytes of the declaration's text, after "<?xml", as ReadPseudoAttribute would: a
// name, blanks, '=', blanks, a quoted value, and blanks before and between them. at is
// the position of the first of them.
void TDeclarationScan::Read(const char* bytes, size_t count, uint64_t at) {
  for (size_t i = 0; i < count; ++i) {
    const char c = bytes[i];
    switch (part_) {
      case dpBlanks:
        if (IsBlank(c)) continue;
        nameSize_ = 0;
        part_ = dpName;
        [[fallthrough]];
      case dpName:
        if (IsNameChar(c)) {
          // A name longer than any known one makes the declaration one XML does not know.
          if (nameSize_ == sizeof name_) return Settle({});
          name_[nameSize_++] = c;
          continue;
        }
        if (nameSize_ == 0) return Settle({});
        part_ = dpBeforeEq;
        [[fallthrough]];
      case dpBeforeEq:
        if (IsBlank(c)) continue;
        if (c != '=') return Settle({});
        part_ = dpAfterEq;
        continue;
      case dpAfterEq:
        if (IsBlank(c)) continue;
        if (c != '"' && c != '\'') return Settle({});
        quote_ = c;
        valueSize_ = 0;
        valueStart_ = at + i + 1;
        part_ = dpValue;
        continue;
      case dpValue: {
        // The value runs to the next quote of its kind; only its first bytes tell anything.
        const void* close = std::memchr(bytes + i, quote_, count - i);
        const size_t end =
            close == nullptr ? count : static_cast<size_t>(static_cast<const char*>(close) - bytes);
        for (size_t k = i; k < end && valueSize_ + (k - i) < sizeof value_; ++k)
          value_[valueSize_ + (k - i)] = bytes[k];
        valueSize_ += end - i;
        i = end;
        if (close == nullptr) return;
        part_ = dpBlanks;
        Attribute();
        if (part_ == dpSettled) return;
        continue;
      }
      default:
        return;
    }
  }
}

void TDeclarationScan::Attribute() {
  const std::string_view name(name_, nameSize_);
  if (name == "encoding") {
    const std::string_view value(value_, valueSize_ <= sizeof value_ ? valueSize_ : 0);
    // Another encoding stays as declared.
    if (valueSize_ <= sizeof value_ && NamesUtf8(value))
      return Settle({valueStart_, valueSize_, Windows1251Value});
    return Settle({});
  }
  if (name == "version" && !haveVersion_) {
    haveVersion_ = true;
    afterVersion_ = valueStart_ + valueSize_ + 1;
  } else if (name != "standalone") {
    Settle({});  // not a declaration XML knows
  }
}

void TDeclarationScan::Settle(TDeclarationEdit edit) {
  looseEdit_ = edit;
  part_ = dpSettled;
}

TDeclarationEdit TDeclarationScan::Finish() {
  if (part_ == dpOpening) part_ = dpNoDeclaration;  // the line ended inside "<?xml "
  // With a declaration that closes, only the declaration is the document's to rewrite:
  // the same text in an element or comment after it is content.
  const bool closes = part_ != dpNoDeclaration && closing_ != UINT64_MAX;
  if (found_ != UINT64_MAX && (!closes || found_ < closing_))
    return {found_, searched_.size(), ReplacementDeclaration};
  if (!closes) return {};
  // A declaration that cannot be read is left alone; one that names no encoding, which
  // XML reads as UTF-8, gets the attribute after its version.
  if (part_ == dpBlanks && haveVersion_) return {afterVersion_, 0, InsertedDeclaration};
  return part_ == dpSettled ? looseEdit_ : TDeclarationEdit{};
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
  TDeclarationScan scan(declarationText);
  scan.Put(line.data(), line.size());
  const TDeclarationEdit edit = scan.Finish();
  if (!edit.with.empty()) line.replace(edit.at, edit.length, edit.with);
}

bool OpensWithUndeclaredMarkup(std::string_view line) {
  if (line.size() < MarkupOpeningSize || line[0] != '<') return false;
  const unsigned char next = static_cast<unsigned char>(line[1]);
  const bool letter = (next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z');
  return letter || next == '_' || next == ':' || next == '!' || next > 0x7F;
}
