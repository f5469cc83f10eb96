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

constexpr std::string_view Opening = "<?xml";

// Parsers take UTF8 for UTF-8 too, and would misread the output just the same.
bool NamesUtf8(std::string_view encoding) {
  return EqualsIgnoringCase(encoding, "UTF-8") || EqualsIgnoringCase(encoding, "UTF8");
}

constexpr std::string_view Windows1251Value = "windows-1251";
// The attribute inserted after the version where no encoding is named.
const AnsiText InsertedDeclaration = " " + AnsiText(ReplacementDeclaration);

// The encoding that the declaration opening line names, where it can be read; empty when
// there is no declaration, it names none, or it is cut short before its encoding is read.
// Names it does not know are passed over: the encoding is looked for among them all.
std::optional<std::string_view> DeclaredEncoding(std::string_view line) {
  if (!OpensWithDeclaration(line)) return std::nullopt;
  const std::string_view text = line.substr(0, line.find("?>", Opening.size()));
  TPseudoAttributeReader reader;
  for (size_t p = Opening.size(); p < text.size();) {
    size_t taken = 0;
    const TPseudoAttributeReader::TStep step =
        reader.Read(text.data() + p, text.size() - p, p, taken);
    p += taken;
    if (step == TPseudoAttributeReader::psUnreadable) break;
    if (step == TPseudoAttributeReader::psAttribute && reader.Name() == "encoding")
      return text.substr(reader.ValueStart(), reader.ValueSize());
  }
  return std::nullopt;
}

}  // namespace

std::string_view WithoutByteOrderMark(std::string_view line) {
  return line.substr(
      line.compare(0, ByteOrderMark.size(), ByteOrderMark) == 0 ? ByteOrderMark.size() : 0);
}

bool OpensWithDeclaration(std::string_view line) {
  return line.compare(0, Opening.size(), Opening) == 0 && line.size() > Opening.size() &&
         IsBlank(line[Opening.size()]);
}

TPseudoAttributeReader::TStep TPseudoAttributeReader::Unreadable(size_t& taken, size_t count) {
  part_ = rpUnreadable;
  taken = count;
  return psUnreadable;
}

TPseudoAttributeReader::TStep TPseudoAttributeReader::Read(const char* bytes, size_t count,
                                                           uint64_t at, size_t& taken) {
  for (size_t i = 0; i < count; ++i) {
    const char c = bytes[i];
    switch (part_) {
      case rpBlanks:
        if (IsBlank(c)) continue;
        nameSize_ = 0;
        part_ = rpName;
        [[fallthrough]];
      case rpName:
        if (IsNameChar(c)) {
          if (nameSize_ < sizeof name_) name_[nameSize_] = c;
          ++nameSize_;
          continue;
        }
        if (nameSize_ == 0) return Unreadable(taken, count);
        part_ = rpBeforeEq;
        [[fallthrough]];
      case rpBeforeEq:
        if (IsBlank(c)) continue;
        if (c != '=') return Unreadable(taken, count);
        part_ = rpAfterEq;
        continue;
      case rpAfterEq:
        if (IsBlank(c)) continue;
        if (c != '"' && c != '\'') return Unreadable(taken, count);
        quote_ = c;
        valueSize_ = 0;
        valueStart_ = at + i + 1;
        part_ = rpValue;
        continue;
      case rpValue: {
        // The value runs to the next quote of its kind; only its first bytes are kept.
        const void* close = std::memchr(bytes + i, quote_, count - i);
        const size_t end =
            close == nullptr ? count : static_cast<size_t>(static_cast<const char*>(close) - bytes);
        for (size_t k = i; k < end && valueSize_ + (k - i) < sizeof value_; ++k)
          value_[valueSize_ + (k - i)] = bytes[k];
        valueSize_ += end - i;
        if (close == nullptr) break;
        part_ = rpBlanks;
        taken = end + 1;
        return psAttribute;
      }
      case rpUnreadable:
        return Unreadable(taken, count);
    }
    if (part_ == rpValue) break;
  }
  taken = count;
  return part_ == rpUnreadable ? psUnreadable : psMore;
}

std::string_view TPseudoAttributeReader::Name() const {
  return nameSize_ <= sizeof name_ ? std::string_view(name_, nameSize_) : std::string_view();
}

std::string_view TPseudoAttributeReader::ValueHead() const {
  return std::string_view(value_, valueSize_ < sizeof value_ ? valueSize_ : sizeof value_);
}

TDeclarationScan::TDeclarationScan(const AnsiText& searched) : searched_(searched) {}

void TDeclarationScan::Put(const char* bytes, size_t count) {
  size_t i = 0;
  for (; part_ == dpOpening && i < count; ++i) {
    const uint64_t at = position_ + i;
    const char c = bytes[i];
    if (at < Opening.size() ? c != Opening[at] : !IsBlank(c)) part_ = dpNoDeclaration;
    if (at == Opening.size() && part_ == dpOpening) part_ = dpReading;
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

// Reads bytes of the declaration's text, after "<?xml" and a blank; at is the position of
// the first of them. The rewrite knows the names of XML's declaration alone: any other
// settles it, as does a declaration that cannot be read.
void TDeclarationScan::Read(const char* bytes, size_t count, uint64_t at) {
  while (part_ == dpReading && count > 0) {
    size_t taken = 0;
    const TPseudoAttributeReader::TStep step = reader_.Read(bytes, count, at, taken);
    bytes += taken;
    count -= taken;
    at += taken;
    if (step == TPseudoAttributeReader::psUnreadable) Settle({});
    if (step == TPseudoAttributeReader::psAttribute) Attribute();
  }
}

void TDeclarationScan::Attribute() {
  const std::string_view name = reader_.Name();
  const uint64_t valueStart = reader_.ValueStart();
  const uint64_t valueSize = reader_.ValueSize();
  if (name == "encoding") {
    // Another encoding stays as declared.
    if (valueSize <= TPseudoAttributeReader::ValueHeadSize && NamesUtf8(reader_.ValueHead()))
      return Settle({valueStart, valueSize, Windows1251Value});
    return Settle({});
  }
  if (name == "version" && !haveVersion_) {
    haveVersion_ = true;
    afterVersion_ = valueStart + valueSize + 1;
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
  if (part_ == dpReading && reader_.BetweenAttributes() && haveVersion_)
    return {afterVersion_, 0, InsertedDeclaration};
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
  const std::optional<std::string_view> encoding = DeclaredEncoding(WithoutByteOrderMark(line));
  if (!encoding || NamesUtf8(*encoding) || EqualsIgnoringCase(*encoding, "US-ASCII") ||
      EqualsIgnoringCase(*encoding, "ASCII"))
    return found;
  found.kind = nuDeclared;
  found.encoding = *encoding;
  return found;
}

bool ClosesDeclaration(std::string_view text) {
  const AnsiText none;
  TDeclarationScan scan(none);
  scan.Put(text.data(), text.size());
  scan.Finish();
  return OpensWithDeclaration(text) && !scan.LeftOpen();
}

bool OpensDeclarationOverLines(std::string_view line) {
  return line == Opening || (OpensWithDeclaration(line) && !ClosesDeclaration(line));
}

bool LeavesDeclarationOpen(std::string_view line, const AnsiText& declarationText) {
  TDeclarationScan scan(declarationText);
  scan.Put(line.data(), line.size());
  return scan.Finish().with.empty() && OpensDeclarationOverLines(line);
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
