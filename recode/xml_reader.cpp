// vandrel: the lexical reading of XML for --xml.
#include "recode/xml_reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

bool IsSpace(unsigned char byte) {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

bool IsQuote(unsigned char byte) {
  return byte == '"' || byte == '\'';
}

bool IsLetter(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
}

// A byte that a name may hold: ASCII's name bytes, and every byte of a character outside it.
// By table, as a name is walked back over a byte at a time.
struct TNameBytes {
  bool is[256] = {};
  constexpr TNameBytes() {
    for (int byte = 0; byte < 256; ++byte)
      is[byte] = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                 (byte >= '0' && byte <= '9') || byte == '.' || byte == '-' || byte == '_' ||
                 byte == ':' || byte >= 0x80;
  }
};
constexpr TNameBytes NameBytes;

bool IsNameByte(unsigned char byte) {
  return NameBytes.is[byte];
}

// Where a '&' begins a reference: in text and in what a parser reads as a value.
bool ReferenceOpens(TXmlPlace place) {
  return place == xpText || place == xpValue;
}

// The keywords after "<!": the first of them that word begins, or null.
const char* const Keywords[] = {"--",      "[CDATA[", "DOCTYPE", "ENTITY",
                                "ATTLIST", "ELEMENT", "NOTATION"};

}  // namespace

TXmlPlace TXmlReader::Place() const {
  if (reference_) return xpReference;
  switch (state_) {
    case rsText:
      return xpText;
    case rsValue:
      return xpValue;
    case rsCdata:
      return xpCdata;
    case rsOpen:
    case rsElementName:
    case rsEndName:
      return xpElementName;
    case rsTag:
    case rsAttributeName:
      return xpAttributeName;
    case rsComment:
      return xpComment;
    case rsTarget:
    case rsInstruction:
      return declaration_ ? xpDeclaration : xpInstruction;
    case rsBang:
    case rsDoctype:
    case rsSubset:
    case rsMarkup:
      return xpDoctype;
    case rsDoctypeLiteral:
      return xpLiteral;
    case rsMarkupLiteral:
      return markup_ == mkAttributes || (markup_ == mkEntity && !external_) ? xpValue : xpLiteral;
  }
  return xpText;
}

// A state whose next byte, whatever it is, may change it.
bool TXmlReader::Pending() const {
  switch (state_) {
    case rsOpen:
    case rsBang:
    case rsTarget:
    case rsTag:
      return true;
    case rsComment:
    case rsCdata:
    case rsInstruction:
      return run_ != 0;
    case rsMarkup:
      return wordSize_ != 0;
    default:
      return false;
  }
}

void TXmlReader::Settle() {
  switch (state_) {
    case rsOpen:
      state_ = inSubset_ ? rsMarkup : rsElementName;
      markup_ = mkOther;
      break;
    case rsBang:
      state_ = inSubset_ ? rsMarkup : rsDoctype;
      markup_ = mkOther;
      break;
    case rsTarget:
      state_ = rsInstruction;
      declaration_ = false;
      break;
    case rsTag:
      state_ = rsAttributeName;
      break;
    case rsMarkup:
      EndWord();
      break;
    default:
      break;
  }
  run_ = 0;
  wordSize_ = 0;
}

void TXmlReader::EndWord() {
  const std::string_view word(word_, wordSize_);
  if (word == "SYSTEM" || word == "PUBLIC") external_ = true;
  wordSize_ = 0;
}

size_t TXmlReader::Ordinary(const unsigned char* bytes, size_t count) {
  if (count == 0) return 0;
  if (bytes[0] >= 0x80 && Pending()) Settle();
  const char* const from = reinterpret_cast<const char*>(bytes);
  const auto upTo = [from, count](char byte) {
    const void* at = std::memchr(from, byte, count);
    return at == nullptr ? count : static_cast<size_t>(static_cast<const char*>(at) - from);
  };
  if (Pending()) return 0;
  if (reference_) {
    size_t i = 0;
    while (i < count && IsNameByte(bytes[i])) ++i;
    return i;
  }
  const auto upToEither = [&upTo](char byte) { return std::min(upTo(byte), upTo('&')); };
  switch (state_) {
    case rsText:
      return upToEither('<');
    case rsValue:
      return upToEither(static_cast<char>(quote_));
    case rsMarkupLiteral:
      return Place() == xpValue ? upToEither(static_cast<char>(quote_))
                                : upTo(static_cast<char>(quote_));
    case rsDoctypeLiteral:
      return upTo(static_cast<char>(quote_));
    case rsComment:
      return upTo('-');
    case rsCdata:
      return upTo(']');
    case rsInstruction:
      return upTo('?');
    default:
      break;
  }
  size_t i = 0;
  for (; i < count; ++i) {
    const unsigned char byte = bytes[i];
    if (byte >= 0x80) continue;
    bool changes = false;
    switch (state_) {
      case rsElementName:
      case rsAttributeName:
        changes = IsSpace(byte) || IsQuote(byte) || byte == '>' || byte == '/' || byte == '=';
        break;
      case rsEndName:
        changes = byte == '>';
        break;
      case rsDoctype:
        changes = IsQuote(byte) || byte == '[' || byte == '>';
        break;
      case rsSubset:
        changes = byte == '<' || byte == ']';
        break;
      case rsMarkup:
        changes = IsQuote(byte) || byte == '>' || IsLetter(byte);
        break;
      default:
        changes = true;
        break;
    }
    if (changes) break;
  }
  return i;
}

void TXmlReader::TakeClosing(unsigned char byte, unsigned char mark) {
  if (byte == mark) {
    if (run_ < 2) ++run_;
  } else if (byte == '>' && run_ == 2) {
    Close();
  } else {
    run_ = 0;
  }
}

void TXmlReader::Close() {
  state_ = inSubset_ ? rsSubset : rsText;
  run_ = 0;
}

// The next byte after "<!": the keyword read so far decides the markup.
void TXmlReader::Keyword(unsigned char byte) {
  word_[wordSize_++] = static_cast<char>(byte);
  const std::string_view word(word_, wordSize_);
  for (const char* keyword : Keywords) {
    const std::string_view whole(keyword);
    if (whole.substr(0, word.size()) != word) continue;
    if (word.size() < whole.size()) return;
    wordSize_ = 0;
    if (whole == "--") {
      state_ = rsComment;
    } else if (whole == "[CDATA[" && !inSubset_) {
      state_ = rsCdata;
    } else if (whole == "DOCTYPE" && !inSubset_) {
      state_ = rsDoctype;
    } else {
      state_ = inSubset_ ? rsMarkup : rsDoctype;
      markup_ = whole == "ENTITY" ? mkEntity : whole == "ATTLIST" ? mkAttributes : mkOther;
      external_ = false;
    }
    run_ = 0;
    return;
  }
  // No keyword: markup of some other kind, read from the byte after "<!".
  char read[sizeof word_];
  const size_t count = wordSize_;
  std::memcpy(read, word_, count);
  wordSize_ = 0;
  state_ = inSubset_ ? rsMarkup : rsDoctype;
  markup_ = mkOther;
  external_ = false;
  for (size_t k = 0; k < count; ++k) Step(static_cast<unsigned char>(read[k]));
}

void TXmlReader::Step(unsigned char byte) {
  if (byte == '\r') return;  // read as the line end it stands with
  if (reference_) {
    if (IsNameByte(byte)) return;
    reference_ = false;
    if (byte == ';') return;
  }
  if (byte == '&' && ReferenceOpens(Place())) {
    reference_ = true;
    return;
  }
  switch (state_) {
    case rsText:
      if (byte == '<') state_ = rsOpen;
      return;
    case rsOpen:
      if (inSubset_ && byte != '!' && byte != '?') {
        state_ = rsMarkup;
        markup_ = mkOther;
        external_ = false;
        Step(byte);
      } else if (byte == '/') {
        state_ = rsEndName;
      } else if (byte == '!') {
        state_ = rsBang;
        wordSize_ = 0;
      } else if (byte == '?') {
        state_ = rsTarget;
        wordSize_ = 0;
        declaration_ = false;
      } else {
        state_ = rsElementName;
        Step(byte);
      }
      return;
    case rsBang:
      Keyword(byte);
      return;
    case rsTarget:
      if (wordSize_ < 3 && byte == static_cast<unsigned char>("xml"[wordSize_])) {
        word_[wordSize_++] = static_cast<char>(byte);
        return;
      }
      declaration_ = wordSize_ == 3 && IsSpace(byte) && !inSubset_;
      wordSize_ = 0;
      state_ = rsInstruction;
      run_ = 0;
      Step(byte);
      return;
    case rsInstruction:
      if (byte == '>' && run_ != 0) {
        declaration_ = false;
        Close();
      } else {
        run_ = byte == '?';
      }
      return;
    case rsElementName:
    case rsAttributeName:
      if (byte == '>') {
        state_ = rsText;
      } else if (IsQuote(byte)) {
        state_ = rsValue;
        quote_ = byte;
      } else if (IsSpace(byte) || byte == '/' || byte == '=') {
        state_ = rsTag;
      }
      return;
    case rsEndName:
      if (byte == '>') state_ = rsText;
      return;
    case rsTag:
      if (byte == '>') {
        state_ = rsText;
      } else if (IsQuote(byte)) {
        state_ = rsValue;
        quote_ = byte;
      } else if (!IsSpace(byte) && byte != '/' && byte != '=') {
        state_ = rsAttributeName;
      }
      return;
    case rsValue:
      if (byte == quote_) state_ = rsTag;
      return;
    case rsComment:
      TakeClosing(byte, '-');
      return;
    case rsCdata:
      TakeClosing(byte, ']');
      return;
    case rsDoctype:
      if (IsQuote(byte)) {
        state_ = rsDoctypeLiteral;
        quote_ = byte;
      } else if (byte == '[') {
        state_ = rsSubset;
        inSubset_ = true;
      } else if (byte == '>') {
        state_ = rsText;
        inSubset_ = false;
      }
      return;
    case rsDoctypeLiteral:
      if (byte == quote_) state_ = inSubset_ ? rsMarkup : rsDoctype;
      return;
    case rsSubset:
      if (byte == '<') {
        state_ = rsOpen;
      } else if (byte == ']') {
        state_ = rsDoctype;
        inSubset_ = false;
      }
      return;
    case rsMarkup:
      if (IsLetter(byte)) {
        if (wordSize_ < sizeof word_) word_[wordSize_++] = static_cast<char>(byte);
        return;
      }
      EndWord();
      if (IsQuote(byte)) {
        state_ = rsMarkupLiteral;
        quote_ = byte;
      } else if (byte == '>') {
        state_ = rsSubset;
      }
      return;
    case rsMarkupLiteral:
      if (byte == quote_) state_ = rsMarkup;
      return;
  }
}

void TXmlReader::ScanByStep(const unsigned char* bytes, size_t count) {
  size_t i = 0;
  while (i < count) {
    i += Ordinary(bytes + i, count - i);
    if (i < count) {
      if (bytes[i] < 0x80) Step(bytes[i]);
      ++i;
    }
  }
}

namespace {

// The reading of elements' markup by table, one step at each byte that may change it: what
// the reader tells apart there, and the bytes it acts on. A '<' acts with the byte after it,
// at that byte.
// wTag is 0, so that a walk outside a tag ORs in as true.
enum TWalk : uint8_t { wTag, wText, wOpen, wDoubleQuoted, wSingleQuoted, wEndName, wOther };
enum TMark : uint8_t {
  mkNone,
  mkGreater,
  mkDouble,
  mkSingle,
  // After '<':
  mkLessName,     // the start of an element's name (as Step reads it there)
  mkLessSlash,    // "</"
  mkLessOther,    // a comment, CDATA, a declaration or an instruction, or a CR
  mkLessGreater,  // '>', '"' or '\'', which also acts as itself
  mkLessDouble,
  mkLessSingle,
};
constexpr int MarkCount = 10;
// A walk is held as its place in next, WalkBits times it, so a step shifts by it as it is.
constexpr int WalkBits = 5;
constexpr uint64_t WalkMask = 31;

struct TWalkTables {
  // Each byte's mark, and from 256 on, its mark after '<'.
  uint8_t markOf[512] = {};
  // For each mark, the walk after it from each walk, as held, WalkBits a walk.
  uint64_t next[MarkCount] = {};
  constexpr void Set(TMark mark, TWalk from, TWalk to) {
    next[mark] = (next[mark] & ~(WalkMask << (WalkBits * from))) | uint64_t{WalkBits * uint64_t{to}}
                                                                       << (WalkBits * from);
  }
  // The walk after mark from from.
  constexpr TWalk After(TMark mark, TWalk from) const {
    return static_cast<TWalk>(((next[mark] >> (WalkBits * from)) & WalkMask) / WalkBits);
  }
  constexpr TWalkTables() {
    markOf[static_cast<unsigned char>('>')] = mkGreater;
    markOf[static_cast<unsigned char>('"')] = mkDouble;
    markOf[static_cast<unsigned char>('\'')] = mkSingle;
    uint8_t* const afterLess = markOf + 256;
    for (int byte = 0; byte < 256; ++byte) afterLess[byte] = mkLessName;
    afterLess[static_cast<unsigned char>('/')] = mkLessSlash;
    afterLess[static_cast<unsigned char>('!')] = mkLessOther;
    afterLess[static_cast<unsigned char>('?')] = mkLessOther;
    afterLess[static_cast<unsigned char>('\r')] = mkLessOther;  // the byte after it decides
    afterLess[static_cast<unsigned char>('>')] = mkLessGreater;
    afterLess[static_cast<unsigned char>('"')] = mkLessDouble;
    afterLess[static_cast<unsigned char>('\'')] = mkLessSingle;
    for (int mark = 0; mark < MarkCount; ++mark)
      for (int walk = wTag; walk <= wOther; ++walk)
        Set(static_cast<TMark>(mark), static_cast<TWalk>(walk), static_cast<TWalk>(walk));
    Set(mkGreater, wTag, wText);
    Set(mkGreater, wEndName, wText);
    Set(mkDouble, wTag, wDoubleQuoted);
    Set(mkDouble, wDoubleQuoted, wTag);
    Set(mkSingle, wTag, wSingleQuoted);
    Set(mkSingle, wSingleQuoted, wTag);
    // Outside text a '<' changes nothing, and the byte after it acts as itself.
    const TMark itself[] = {mkGreater, mkDouble, mkSingle};
    const TMark after[] = {mkLessGreater, mkLessDouble, mkLessSingle};
    for (int k = 0; k < 3; ++k)
      for (int walk = wTag; walk <= wOther; ++walk)
        Set(after[k], static_cast<TWalk>(walk), After(itself[k], static_cast<TWalk>(walk)));
    // In text, '<' opens a tag whose name the byte after it begins.
    Set(mkLessName, wText, wTag);
    Set(mkLessSlash, wText, wEndName);
    Set(mkLessOther, wText, wOther);
    for (int k = 0; k < 3; ++k) Set(after[k], wText, After(itself[k], wTag));
  }
};
constexpr TWalkTables Walks;

// For the n bytes at bytes (64 at most), a bit for each that is '>' or a quote, in marks,
// and for each that is '<', in less.
void MarksOf(const unsigned char* bytes, size_t n, uint64_t& marks, uint64_t& less) {
  marks = less = 0;
  size_t k = 0;
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  typedef char TSixteen __attribute__((vector_size(16)));
  const auto bitsOf = [](TSixteen hit) -> uint64_t {
#if defined(__SSE2__)
    return static_cast<uint32_t>(__builtin_ia32_pmovmskb128(hit));
#else
    uint64_t words[2];
    std::memcpy(words, &hit, sizeof words);
    const auto eight = [](uint64_t word) {
      return ((word & 0x8080808080808080u) * 0x0002040810204081u) >> 56;
    };
    return eight(words[0]) | eight(words[1]) << 8;
#endif
  };
  // The 16 bytes at, their bits shifted down by drop and up to shift.
  const auto sixteen = [&](size_t at, size_t drop, size_t shift) {
    TSixteen v;
    std::memcpy(&v, bytes + at, sizeof v);
    marks |= bitsOf((v == '>') | (v == '"') | (v == '\'')) >> drop << shift;
    less |= bitsOf(v == '<') >> drop << shift;
  };
  if (n == 64) {  // a whole block, as most are: unrolled
    for (int j = 0; j < 4; ++j) sixteen(16 * j, 0, 16 * static_cast<size_t>(j));
    return;
  }
  for (; k + 16 <= n; k += 16) sixteen(k, 0, k);
  // The last few as the end of the 16 bytes that end with them.
  if (k < n && n >= 16) {
    sixteen(n - 16, 16 - (n - k), k);
    return;
  }
#endif
  for (; k < n; ++k) {
    const unsigned char byte = bytes[k];
    marks |= uint64_t{byte == '>' || byte == '"' || byte == '\''} << k;
    less |= uint64_t{byte == '<'} << k;
  }
}

}  // namespace

// Text, elements' tags, their values and end tags, 64 bytes at a time and without a branch
// on what they hold. Where markup of another kind begins, stops after its '<' and gives
// where; else reads all count bytes.
size_t TXmlReader::ScanElements(const unsigned char* bytes, size_t i, size_t count) {
  uint8_t walk = state_ == rsText      ? wText
                 : state_ == rsValue   ? (quote_ == '"' ? wDoubleQuoted : wSingleQuoted)
                 : state_ == rsEndName ? wEndName
                                       : wTag;
  // The last block in which a tag's stretch may have begun, and the walk at its start: where
  // the bytes end within a tag, Step reads the stretch again for the state within it.
  size_t entryBase = count;
  uint64_t entryStart = WalkBits * uint64_t{wTag};  // as held
  uint64_t carry = 0;                               // a '<' that ended the block before
  uint64_t held = uint64_t{WalkBits} * walk;        // the walk, as held from block to block
  for (size_t base = i; base < count; base += 64) {
    const size_t n = count - base < 64 ? count - base : 64;
    uint64_t marks = 0, less = 0;
    MarksOf(bytes + base, n, marks, less);
    const uint64_t afterLess = less << 1 | carry;
    carry = less >> 63;
    uint64_t stops = marks | afterLess;
    if (n < 64) stops &= (uint64_t{1} << n) - 1;
    const uint64_t start = held;
    uint64_t outside = held;  // not 0 where a mark was read outside a tag
    while (stops != 0) {
      const unsigned k = static_cast<unsigned>(__builtin_ctzll(stops));
      stops &= stops - 1;
      // No branch on the byte: the walk goes from mark to mark at random.
      const uint8_t mark = Walks.markOf[bytes[base + k] | (afterLess >> k & 1) << 8];
      outside |= held;
      held = (Walks.next[mark] >> held) & WalkMask;
    }
    entryBase = outside != 0 ? base : entryBase;
    entryStart = outside != 0 ? start : entryStart;
    if (held == WalkBits * uint64_t{wOther}) {
      // Where, found again a byte at a time, as it comes once: Step reads from there.
      walk = static_cast<uint8_t>(start / WalkBits);
      for (size_t at = base;; ++at) {
        const bool after = at > i && bytes[at - 1] == '<';
        walk = Walks.After(static_cast<TMark>(Walks.markOf[bytes[at] | after << 8]),
                           static_cast<TWalk>(walk));
        if (walk == wOther) {
          state_ = rsOpen;
          return at;
        }
      }
    }
  }
  walk = static_cast<uint8_t>(held / WalkBits);
  if (walk == wText && bytes[count - 1] == '<') walk = wOpen;
  switch (walk) {
    case wText:
      state_ = rsText;
      break;
    case wOpen:
      state_ = rsOpen;
      break;
    case wDoubleQuoted:
    case wSingleQuoted:
      state_ = rsValue;
      quote_ = walk == wDoubleQuoted ? '"' : '\'';
      break;
    case wEndName:
      state_ = rsEndName;
      break;
    default: {
      // The stretch begins after the last mark read outside the tag: with the byte after its
      // '<', or after a value. Settle's markup_ is left: outside the internal subset nothing
      // reads it.
      size_t tagFrom = i;
      if (entryBase != count) {
        walk = static_cast<uint8_t>(entryStart / WalkBits);
        for (size_t at = entryBase; at < count; ++at) {
          const bool after = at > i && bytes[at - 1] == '<';
          const uint8_t mark = Walks.markOf[bytes[at] | after << 8];
          if (mark == mkNone) continue;
          if (walk != wTag) {
            // A tag's name runs from the byte after its '<' to the first byte that ends it;
            // after a value, the rest is between attributes.
            state_ = walk == wText ? rsElementName : rsTag;
            tagFrom = at + (walk != wText);
          }
          walk = Walks.After(static_cast<TMark>(mark), static_cast<TWalk>(walk));
        }
      }
      ScanByStep(bytes + tagFrom, count - tagFrom);
      break;
    }
  }
  return count;
}

void TXmlReader::FindReference(const unsigned char* bytes, size_t from, size_t to) {
  if (state_ != rsText && state_ != rsValue) {
    reference_ = false;
    return;
  }
  size_t at = to;
  while (at > from && IsNameByte(bytes[at - 1])) --at;
  // Bytes of a name to the start: the reference, if any, began before them.
  if (at > from) reference_ = bytes[at - 1] == '&';
}

void TXmlReader::Scan(const unsigned char* bytes, size_t count) {
  size_t i = 0;
  while (i < count) {
    const bool elements = state_ == rsText || state_ == rsValue || state_ == rsEndName ||
                          state_ == rsElementName || state_ == rsTag || state_ == rsAttributeName;
    if (elements && !inSubset_ && run_ == 0 && wordSize_ == 0 && !reference_) {
      const size_t from = i;
      i = ScanElements(bytes, i, count);
      FindReference(bytes, from, i);
      continue;
    }
    if (state_ == rsOpen && !inSubset_) {
      // A tag opens: as Step and Settle take the byte after '<', which ScanElements then
      // reads as the tag's.
      const unsigned char byte = bytes[i];
      if (byte == '/') {
        state_ = rsEndName;
        ++i;
        continue;
      }
      if (byte != '!' && byte != '?' && byte != '\r') {
        state_ = rsElementName;
        if (byte >= 0x80) {
          markup_ = mkOther;
          run_ = 0;
          wordSize_ = 0;
        }
        continue;
      }
    }
    // Any other markup, one change at a time.
    i += Ordinary(bytes + i, count - i);
    if (i < count) {
      if (bytes[i] < 0x80) Step(bytes[i]);
      ++i;
    }
  }
}
