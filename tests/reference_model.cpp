// vandrel tests: the plain model of a whole conversion (tests/reference_model.h).
//
// Everything here is written for reading, not speed: the input is split into lines first,
// each line is decoded into a string of units and then narrowed unit by unit, and the notes
// are built from counts kept as the lines go by.
#include "tests/reference_model.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#ifndef VANDREL_MODEL_UNITS
#error "VANDREL_MODEL_UNITS names tests/data/windows-1251-units.txt"
#endif

namespace model {

namespace {

// Bytes 80-FF of Windows-1251, sixteen to a row; 00-7F are ASCII. The byte 98 has no
// character, and Windows gives it U+0098.
constexpr char16_t UpperHalf[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // C0 А
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // C8
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // D0
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // D8 Я
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // E0 а
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // E8
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // F0
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // F8 я
};

struct TUnits {
  std::array<unsigned char, 0x10000> windowsByte;
  std::array<bool, 0x10000> ownForm;
};

[[noreturn]] void BadData(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", VANDREL_MODEL_UNITS, why.c_str());
  std::abort();
}

// Read once. The listing must agree with the code page written above: each of its 128
// upper units gives its own byte.
TUnits ReadUnits() {
  TUnits units;
  units.windowsByte.fill('?');
  units.ownForm.fill(false);
  for (unsigned unit = 0; unit < 0x80; ++unit) {
    units.windowsByte[unit] = static_cast<unsigned char>(unit);
    units.ownForm[unit] = true;
  }
  std::ifstream file(VANDREL_MODEL_UNITS);
  if (!file) BadData("cannot be read");
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    unsigned unit = 0;
    unsigned byte = 0;
    char end = 0;
    if (std::sscanf(line.c_str(), "U+%4X %2X%c", &unit, &byte, &end) != 2 || unit < 0x80 ||
        byte > 0xFF)
      BadData("a line is not \"U+XXXX YY\": " + line);
    units.windowsByte[unit] = static_cast<unsigned char>(byte);
  }
  for (unsigned byte = 0x80; byte <= 0xFF; ++byte) {
    const char16_t unit = UpperHalf[byte - 0x80];
    if (units.windowsByte[unit] != byte) BadData("a unit of the code page gives another byte");
    units.ownForm[unit] = true;
  }
  return units;
}

const TUnits& Units() {
  static const TUnits units = ReadUnits();
  return units;
}

bool IsHigh(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLow(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

std::string Reference(uint32_t code) {
  return "&#" + std::to_string(code) + ";";
}

}  // namespace

char16_t CodePageUnit(unsigned char byte) {
  return byte < 0x80 ? byte : UpperHalf[byte - 0x80];
}

unsigned char WindowsByte(char16_t unit) {
  return Units().windowsByte[unit];
}

bool HasOwnForm(char16_t unit) {
  return Units().ownForm[unit];
}

bool HasOwnForm(char16_t unit, bool references) {
  return HasOwnForm(unit) && !(references && unit == 0x0098);
}

unsigned char NarrowedByte(char16_t unit, bool references) {
  return references && unit == 0x0098 ? '?' : NarrowedByte(unit);
}

unsigned char NarrowedByte(char16_t unit) {
  const unsigned char byte = WindowsByte(unit);
  const std::string_view markup = "<>&\"'";
  if (markup.find(static_cast<char>(byte)) != std::string_view::npos && unit != byte) return '?';
  return byte;
}

bool WidenUtf8(std::string_view line, std::u16string& units) {
  units.clear();
  const auto byteAt = [&](size_t k) { return static_cast<unsigned char>(line[k]); };
  const auto continuesAt = [&](size_t k) { return k < line.size() && (byteAt(k) >> 6) == 2; };
  size_t p = 0;
  while (p < line.size()) {
    const unsigned char lead = byteAt(p);
    if (lead < 0x80) {
      units += lead;
      ++p;
      continue;
    }
    // Any byte with bit 7 set leads a sequence, and bit 5 alone says how long it is.
    if (!continuesAt(p + 1)) return false;
    uint32_t unit;
    if ((lead & 0x20) == 0) {
      unit = (lead & 0x1Fu) << 6 | (byteAt(p + 1) & 0x3Fu);
      p += 2;
    } else {
      if (!continuesAt(p + 2)) return false;
      if (lead >= 0xF0 && lead <= 0xF4 && continuesAt(p + 3)) {
        const uint32_t code = (lead & 0x07u) << 18 | (byteAt(p + 1) & 0x3Fu) << 12 |
                              (byteAt(p + 2) & 0x3Fu) << 6 | (byteAt(p + 3) & 0x3Fu);
        if (code >= 0x10000 && code <= 0x10FFFF) {
          units += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
          units += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
          p += 4;
          continue;
        }
      }
      // Bits 5 and 4 of the lead do not reach the 16-bit unit.
      unit = ((lead & 0x0Fu) << 12 | (byteAt(p + 1) & 0x3Fu) << 6 | (byteAt(p + 2) & 0x3Fu));
      p += 3;
    }
    // ASCII only from its own byte, so that no markup or line end hides in a longer form.
    if (unit < 0x80) return false;
    units += static_cast<char16_t>(unit);
  }
  return true;
}

std::u16string ComposeLetters(const std::u16string& units) {
  struct TLetter {
    char16_t base, mark, composed;
  };
  static constexpr TLetter Letters[] = {
      {u'и', 0x0306, u'й'}, {u'И', 0x0306, u'Й'}, {u'у', 0x0306, u'ў'}, {u'У', 0x0306, u'Ў'},
      {u'е', 0x0308, u'ё'}, {u'Е', 0x0308, u'Ё'}, {u'і', 0x0308, u'ї'}, {u'І', 0x0308, u'Ї'},
  };
  std::u16string out;
  for (const char16_t unit : units) {
    bool composed = false;
    for (const TLetter& letter : Letters) {
      if (!out.empty() && out.back() == letter.base && unit == letter.mark) {
        out.back() = letter.composed;
        composed = true;
        break;
      }
    }
    if (!composed) out += unit;
  }
  return out;
}

std::string NarrowToAnsi(const std::u16string& units, bool references, uint64_t& replaced,
                         uint32_t* first) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (HasOwnForm(unit, references)) {
      out += static_cast<char>(NarrowedByte(unit));
      continue;
    }
    const bool pair = IsHigh(unit) && i + 1 < units.size() && IsLow(units[i + 1]);
    if (references && pair) {
      out += Reference(0x10000 + ((unit - 0xD800u) << 10) + (units[i + 1] - 0xDC00u));
      ++i;
      continue;
    }
    const bool referable = !IsHigh(unit) && !IsLow(unit) && unit != 0xFFFE && unit != 0xFFFF;
    if (references && referable) {
      out += Reference(unit);
      continue;
    }
    // A substitute; a pair gives one for each of its units, and is one character.
    if (replaced == 0 && first != nullptr)
      *first = pair ? 0x10000 + ((unit - 0xD800u) << 10) + (units[i + 1] - 0xDC00u) : unit;
    out += static_cast<char>(NarrowedByte(unit));
    if (pair) out += static_cast<char>(NarrowedByte(units[++i]));
    ++replaced;
  }
  return out;
}

std::string RecodeLine(std::string_view text, bool references, uint64_t& replaced,
                       bool& malformed) {
  std::u16string units;
  malformed = !WidenUtf8(text, units);
  if (malformed) return std::string();
  if (references) units = ComposeLetters(units);
  return NarrowToAnsi(units, references, replaced);
}

namespace {

bool IsXmlBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsAttributeNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':';
}

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

bool IsUtf8Name(std::string_view value) {
  return SameLetters(value, "UTF-8") || SameLetters(value, "UTF8");
}

bool OpensWithDeclaration(std::string_view line) {
  return line.size() > 5 && line.substr(0, 5) == "<?xml" && IsXmlBlank(line[5]);
}

struct TAttribute {
  std::string_view name;
  size_t valueAt = 0;  // the value's first byte, inside its quotes
  size_t valueSize = 0;
};

// The pseudo-attributes of text, the declaration before its "?>", from byte 5 on, as far
// as they can be read; complete says whether nothing but blanks follows the last.
std::vector<TAttribute> ReadAttributes(std::string_view text, bool& complete) {
  std::vector<TAttribute> found;
  size_t p = 5;
  complete = false;
  for (;;) {
    while (p < text.size() && IsXmlBlank(text[p])) ++p;
    if (p == text.size()) {
      complete = true;
      return found;
    }
    const size_t nameAt = p;
    while (p < text.size() && IsAttributeNameChar(text[p])) ++p;
    if (p == nameAt) return found;
    TAttribute attribute;
    attribute.name = text.substr(nameAt, p - nameAt);
    while (p < text.size() && IsXmlBlank(text[p])) ++p;
    if (p == text.size() || text[p] != '=') return found;
    ++p;
    while (p < text.size() && IsXmlBlank(text[p])) ++p;
    if (p == text.size() || (text[p] != '"' && text[p] != '\'')) return found;
    const size_t close = text.find(text[p], p + 1);
    if (close == std::string_view::npos) return found;
    attribute.valueAt = p + 1;
    attribute.valueSize = close - p - 1;
    found.push_back(attribute);
    p = close + 1;
  }
}

// Line 1's declaration, rewritten to name windows-1251.
std::string RewriteDeclaration(std::string line) {
  const std::string searched = "encoding=\"UTF-8\"";
  const size_t closing = OpensWithDeclaration(line) ? line.find("?>", 5) : std::string::npos;
  const size_t exact = line.find(searched);
  if (exact != std::string::npos && (closing == std::string::npos || exact < closing))
    return line.replace(exact, searched.size(), "encoding=\"windows-1251\"");
  if (closing == std::string::npos) return line;
  bool complete = false;
  const std::vector<TAttribute> attributes =
      ReadAttributes(std::string_view(line).substr(0, closing), complete);
  // Only the names XML gives a declaration: version once, then encoding or standalone.
  bool version = false;
  size_t afterVersion = 0;
  for (const TAttribute& attribute : attributes) {
    if (attribute.name == "encoding") {
      const std::string_view value =
          std::string_view(line).substr(attribute.valueAt, attribute.valueSize);
      if (!IsUtf8Name(value)) return line;
      return line.replace(attribute.valueAt, attribute.valueSize, "windows-1251");
    }
    if (attribute.name == "version" && !version) {
      version = true;
      afterVersion = attribute.valueAt + attribute.valueSize + 1;
    } else if (attribute.name != "standalone") {
      return line;
    }
  }
  if (complete && version) line.insert(afterVersion, " encoding=\"windows-1251\"");
  return line;
}

// The encoding that a declaration opening line names, where it can be read.
bool DeclaredEncoding(std::string_view line, std::string_view& encoding) {
  if (!OpensWithDeclaration(line)) return false;
  bool complete = false;
  for (const TAttribute& attribute : ReadAttributes(line.substr(0, line.find("?>", 5)), complete)) {
    if (attribute.name == "encoding") {
      encoding = line.substr(attribute.valueAt, attribute.valueSize);
      return true;
    }
  }
  return false;
}

// Why line, the start of line 1, shows that the input is not UTF-8; empty when it does not.
std::string NotUtf8Reason(std::string_view line) {
  const auto opens = [&](std::string_view mark) { return line.substr(0, mark.size()) == mark; };
  if (opens(std::string_view("\xFF\xFE\0\0", 4))) return "метка порядка байтов UTF-32LE";
  if (opens(std::string_view("\0\0\xFE\xFF", 4))) return "метка порядка байтов UTF-32BE";
  if (opens("\xFF\xFE")) return "метка порядка байтов UTF-16LE";
  if (opens("\xFE\xFF")) return "метка порядка байтов UTF-16BE";
  if (line.find('\0') != std::string_view::npos) return "нулевой байт в строке 1";
  if (opens("\xEF\xBB\xBF")) line.remove_prefix(3);
  std::string_view encoding;
  if (!DeclaredEncoding(line, encoding) || IsUtf8Name(encoding) ||
      SameLetters(encoding, "US-ASCII") || SameLetters(encoding, "ASCII"))
    return std::string();
  // Shown only when it is a name, a letter and then letters, digits and . _ -.
  bool name = !encoding.empty() && encoding.size() <= 40;
  for (size_t i = 0; i < encoding.size() && name; ++i) {
    const char c = encoding[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    name = letter || (i > 0 && ((c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'));
  }
  if (!name) return "объявлена другая кодировка";
  return "объявлена кодировка " + std::string(encoding);
}

bool OpensWithMarkup(std::string_view line) {
  if (line.size() < 2 || line[0] != '<') return false;
  const unsigned char next = static_cast<unsigned char>(line[1]);
  return (next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z') || next == '_' ||
         next == ':' || next == '!' || next >= 0x80;
}

// --xml: where each unit of the whole document stands, read from it all at once by finding
// where each construct ends.
enum class TSpot {
  text,
  value,
  cdata,
  elementName,
  attributeName,
  comment,
  instruction,
  declaration,
  doctype,
  literal,
  reference  // the name of an entity reference, after its '&'
};

// The note's words for a spot where no reference can stand.
std::string SpotWords(TSpot spot) {
  switch (spot) {
    case TSpot::elementName:
      return "в имени элемента";
    case TSpot::attributeName:
      return "в имени атрибута";
    case TSpot::comment:
      return "в комментарии";
    case TSpot::instruction:
      return "в инструкции обработки";
    case TSpot::declaration:
      return "в объявлении XML";
    case TSpot::doctype:
      return "в объявлении типа документа";
    case TSpot::literal:
      return "в системном или публичном идентификаторе";
    case TSpot::reference:
      return "в имени ссылки на сущность";
    default:
      return "?";
  }
}

bool IsBlankUnit(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

std::vector<TSpot> Spots(const std::u16string& d) {
  const size_t n = d.size();
  std::vector<TSpot> spots(n, TSpot::text);
  const auto mark = [&](size_t from, size_t to, TSpot spot) {
    for (size_t k = from; k < std::min(to, n); ++k) spots[k] = spot;
  };
  const auto at = [&](size_t i, std::u16string_view word) {
    return d.compare(i, word.size(), word) == 0;
  };
  // Just past the first word at or after from, or the end.
  const auto past = [&](size_t from, std::u16string_view word) {
    const size_t found = d.find(word, from);
    return found == std::u16string::npos ? n : found + word.size();
  };
  const auto isQuote = [](char16_t c) { return c == u'"' || c == u'\''; };
  // A quoted literal from its opening quote at i: its units marked; gives the unit after it.
  const auto literal = [&](size_t i, TSpot spot) {
    const size_t close = d.find(d[i], i + 1);
    mark(i + 1, close, spot);
    return close == std::u16string::npos ? n : close + 1;
  };
  const auto commentOrInstruction = [&](size_t i, bool inSubset) {
    if (at(i, u"<!--")) {
      const size_t e = past(i + 4, u"-->");
      mark(i, e, TSpot::comment);
      return e;
    }
    const bool declaration = !inSubset && at(i + 2, u"xml") && i + 5 < n && IsBlankUnit(d[i + 5]);
    const size_t e = past(i + 2, u"?>");
    mark(i, e, declaration ? TSpot::declaration : TSpot::instruction);
    return e;
  };
  // A declaration of the internal subset from its '<'.
  const auto subsetMarkup = [&](size_t i) {
    const bool entity = at(i, u"<!ENTITY");
    const bool attributes = at(i, u"<!ATTLIST");
    bool external = false;
    std::u16string word;
    for (size_t k = i + 1; k < n;) {
      const char16_t c = d[k];
      const bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
      if (letter) {
        word += c;
        ++k;
        continue;
      }
      if (word == u"SYSTEM" || word == u"PUBLIC") external = true;
      word.clear();
      if (isQuote(c)) {
        k = literal(k, attributes || (entity && !external) ? TSpot::value : TSpot::literal);
      } else if (c == u'>') {
        return k + 1;
      } else {
        spots[k++] = TSpot::doctype;
      }
    }
    return n;
  };
  const auto doctype = [&](size_t i) {
    size_t k = i + 2;
    while (k < n) {
      const char16_t c = d[k];
      if (isQuote(c)) {
        k = literal(k, TSpot::literal);
      } else if (c == u'>') {
        return k + 1;
      } else if (c == u'[') {
        ++k;
        while (k < n && d[k] != u']') {
          if (at(k, u"<!--") || at(k, u"<?"))
            k = commentOrInstruction(k, true);
          else if (d[k] == u'<')
            k = subsetMarkup(k);
          else
            spots[k++] = TSpot::doctype;
        }
        if (k < n) ++k;
      } else {
        spots[k++] = TSpot::doctype;
      }
    }
    return n;
  };
  const auto nameEnds = [&](char16_t c) {
    return IsBlankUnit(c) || isQuote(c) || c == u'>' || c == u'/' || c == u'=';
  };
  const auto tag = [&](size_t i) {
    size_t k = i + 1;
    while (k < n && !nameEnds(d[k])) spots[k++] = TSpot::elementName;
    while (k < n) {
      const char16_t c = d[k];
      if (c == u'>') return k + 1;
      if (isQuote(c)) {
        k = literal(k, TSpot::value);
      } else if (IsBlankUnit(c) || c == u'/' || c == u'=') {
        ++k;
      } else {
        while (k < n && !nameEnds(d[k])) spots[k++] = TSpot::attributeName;
      }
    }
    return n;
  };
  for (size_t i = 0; i < n;) {
    if (d[i] != u'<') {
      ++i;
    } else if (at(i, u"<!--") || at(i, u"<?")) {
      i = commentOrInstruction(i, false);
    } else if (at(i, u"<![CDATA[")) {
      const size_t e = past(i + 9, u"]]>");
      mark(i, e, TSpot::cdata);
      i = e;
    } else if (at(i, u"<!")) {
      i = doctype(i);
    } else if (at(i, u"</")) {
      const size_t close = d.find(u'>', i);
      mark(i, close, TSpot::elementName);
      i = close == std::u16string::npos ? n : close + 1;
    } else {
      i = tag(i);
    }
  }
  // A '&' in text or a value begins a reference, whose name runs over the name's units.
  const auto inName = [](char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
           c == u'.' || c == u'-' || c == u'_' || c == u':' || c >= 0x80;
  };
  for (size_t i = 0; i < n; ++i) {
    if (d[i] != u'&' || (spots[i] != TSpot::text && spots[i] != TSpot::value)) continue;
    const TSpot around = spots[i];
    size_t k = i + 1;
    for (; k < n && spots[k] == around && (inName(d[k]) || d[k] == u'\r'); ++k)
      spots[k] = TSpot::reference;
    i = k - 1;
  }
  return spots;
}

// A line's units in Windows-1251 with --xml, each by where it stands.
std::string NarrowXml(const std::u16string& units, const TSpot* spots, uint64_t& replaced,
                      uint32_t& firstReplaced, uint64_t& misplaced, TSpot& firstSpot,
                      uint32_t& firstMisplaced) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (HasOwnForm(unit, true)) {
      out += static_cast<char>(NarrowedByte(unit));
      continue;
    }
    const TSpot spot = spots[i];
    const bool pair = IsHigh(unit) && i + 1 < units.size() && IsLow(units[i + 1]);
    const bool referable =
        pair || (!IsHigh(unit) && !IsLow(unit) && unit != 0xFFFE && unit != 0xFFFF);
    const uint32_t code =
        pair ? 0x10000 + ((unit - 0xD800u) << 10) + (units[i + 1] - 0xDC00u) : unit;
    if (referable && (spot == TSpot::text || spot == TSpot::value)) {
      out += Reference(code);
    } else if (referable && spot == TSpot::cdata) {
      out += "]]>" + Reference(code) + "<![CDATA[";
    } else {
      out += static_cast<char>(NarrowedByte(unit, true));
      if (pair) out += static_cast<char>(NarrowedByte(units[i + 1]));
      if (!referable) {
        if (replaced++ == 0) firstReplaced = code;
      } else if (misplaced++ == 0) {
        firstSpot = spot;
        firstMisplaced = code;
      }
    }
    if (pair) ++i;
  }
  return out;
}

std::string DropCrs(std::string_view bytes) {
  std::string text;
  for (const char c : bytes)
    if (c != '\r') text += c;
  return text;
}

// The Russian count's form after n: 1, 21, 31...; 2-4, 22-24...; and the rest.
std::string_view Form(uint64_t n, std::string_view one, std::string_view few,
                      std::string_view many) {
  if (n % 10 == 1 && n % 100 != 11) return one;
  if (n % 10 >= 2 && n % 10 <= 4 && !(n % 100 >= 12 && n % 100 <= 14)) return few;
  return many;
}

// A path as the notes name it: each control byte as its C escape.
std::string Shown(std::string_view name) {
  std::string shown;
  for (const char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      shown += c;
    } else if (byte >= 7 && byte <= 13) {
      shown += '\\';
      shown += "abtnvfr"[byte - 7];
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      shown += hex;
    }
  }
  return shown;
}

// A character as a note names it: U+XXXX, then the character itself after a blank where it
// shows as itself when it stands alone.
std::string CodeWords(uint32_t code) {
  char words[12];
  std::snprintf(words, sizeof words, "U+%04X", static_cast<unsigned>(code));
  const bool hidden = code <= 0x9F || code == 0xAD || (code >= 0x300 && code <= 0x36F) ||
                      code == 0x61C || code == 0x180E || (code >= 0x200B && code <= 0x200F) ||
                      (code >= 0x2028 && code <= 0x202E) || (code >= 0x2060 && code <= 0x206F) ||
                      (code >= 0xD800 && code <= 0xDFFF) || (code >= 0xFDD0 && code <= 0xFDEF) ||
                      (code >= 0xFE00 && code <= 0xFE0F) || code == 0xFEFF ||
                      (code >= 0xFFF9 && code <= 0xFFFB) || (code >= 0xE0000 && code <= 0xE0FFF) ||
                      code % 0x10000 >= 0xFFFE;
  std::string out = words;
  if (hidden) return out;
  out += ' ';
  if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
  }
  out += static_cast<char>(0x80 | (code & 0x3F));
  return out;
}

}  // namespace

std::vector<std::string> SplitLines(std::string_view input, bool xml, TDropped* dropped) {
  const std::string_view data = input.substr(0, input.find('\x1A'));
  std::vector<std::string> lines;
  TDropped crs;
  for (size_t at = 0;;) {
    // A line ends at its first LF, or with xml at its first CR (with the LF after it, if any).
    const size_t end = data.find_first_of(xml ? "\r\n" : "\n", at);
    const std::string_view raw = data.substr(at, end == std::string_view::npos ? end : end - at);
    size_t next = end == std::string_view::npos ? data.size() : end + 1;
    if (xml && end != std::string_view::npos && data[end] == '\r' && next < data.size() &&
        data[next] == '\n')
      ++next;
    // Without xml, every CR of the line is dropped, but the one right before its LF.
    size_t lineCrs = 0;
    for (const char c : raw) lineCrs += c == '\r';
    if (end != std::string_view::npos && !raw.empty() && raw.back() == '\r') --lineCrs;
    if (lineCrs != 0 && crs.count == 0) crs.firstLine = lines.size() + 1;
    crs.count += lineCrs;
    lines.push_back(DropCrs(raw));
    if (end == std::string_view::npos || next == data.size()) break;
    at = next;
  }
  if (dropped != nullptr) *dropped = crs;
  return lines;
}

TRun Convert(std::string_view input, bool xml, std::string_view name, bool readAgain) {
  TRun run;
  const size_t mark = input.find('\x1A');
  const std::string_view data = input.substr(0, mark);

  // A declaration that its text closes; one that line 1 opens and does not close ("<?xml"
  // alone opens one too: its line end is a blank).
  const auto closes = [](const std::string& text) {
    return text.find("?>", 5) != std::string::npos;
  };
  const auto opensOpen = [&](const std::string& text) {
    return (OpensWithDeclaration(text) && !closes(text)) || text == "<?xml";
  };

  // Line 1 is looked at, as far as its first 128 bytes, with its CRs dropped and as it stands.
  const std::string_view look =
      input.substr(0, std::min<size_t>(input.find_first_of("\n\x1A"), 128));
  std::string why = NotUtf8Reason(DropCrs(look));
  if (why.empty()) why = NotUtf8Reason(look);
  // With xml, a declaration that line 1 leaves open names its encoding as far as the same
  // 128 bytes reach over the lines after it.
  std::string opening = DropCrs(look);
  if (opening.compare(0, 3, "\xEF\xBB\xBF") == 0) opening.erase(0, 3);
  if (why.empty() && xml && opensOpen(opening)) {
    const std::string across = NotUtf8Reason(input.substr(0, std::min<size_t>(mark, 128)));
    if (across.compare(0, std::string_view("объявлена").size(), "объявлена") == 0) why = across;
  }
  if (!why.empty()) {
    run.refused = true;
    run.status = 1;
    run.message = "Файл не в кодировке UTF-8: " + std::string(name) + " (" + why + ")";
    return run;
  }

  TDropped dropped;
  std::vector<std::string> lines = SplitLines(input, xml, &dropped);

  uint64_t emptied = 0, firstEmptied = 0, replaced = 0, firstReplaced = 0;
  uint64_t misplaced = 0, firstMisplaced = 0;
  uint32_t replacedCode = 0, misplacedCode = 0;
  TSpot misplacedSpot = TSpot::text;
  bool undeclared = false;
  bool leftOpen = false;
  // The lines' sizes as read, line 1's mark included.
  std::vector<size_t> sizes;
  for (const std::string& line : lines) sizes.push_back(line.size());
  // With --xml, the document that a parser of the output reads: each line that decodes, its
  // letters composed, and a line end after each; where each of its units stands.
  if (!lines.empty() && lines[0].compare(0, 3, "\xEF\xBB\xBF") == 0) lines[0].erase(0, 3);
  std::vector<std::u16string> lineUnits(lines.size());
  std::vector<size_t> lineStarts(lines.size());
  std::vector<TSpot> spots;
  if (xml) {
    std::u16string document;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (WidenUtf8(lines[i], lineUnits[i]))
        lineUnits[i] = ComposeLetters(lineUnits[i]);
      else
        lineUnits[i].clear();
      lineStarts[i] = document.size();
      document += lineUnits[i] + u"\n";
    }
    spots = Spots(document);
  }
  std::vector<std::string> outs;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string& text = lines[i];
    uint64_t lineReplaced = 0;
    bool malformed = false;
    std::u16string units;
    malformed = !WidenUtf8(text, units);
    uint32_t lineCode = 0;
    std::string out =
        malformed ? std::string() : NarrowToAnsi(units, false, lineReplaced, &lineCode);
    if (xml && !malformed) {
      lineReplaced = 0;
      uint64_t lineMisplaced = 0;
      TSpot spot = TSpot::text;
      uint32_t spotCode = 0;
      out = NarrowXml(lineUnits[i], spots.data() + lineStarts[i], lineReplaced, lineCode,
                      lineMisplaced, spot, spotCode);
      if (lineMisplaced != 0 && misplaced == 0) {
        firstMisplaced = i + 1;
        misplacedSpot = spot;
        misplacedCode = spotCode;
      }
      misplaced += lineMisplaced;
    }
    if (malformed && !text.empty() && emptied++ == 0) firstEmptied = i + 1;
    if (lineReplaced != 0 && replaced == 0) {
      firstReplaced = i + 1;
      replacedCode = lineCode;
    }
    replaced += lineReplaced;
    outs.push_back(out);
  }
  // Line 1's declaration. With xml, one that line 1 leaves open takes in the lines after it
  // until one closes it, as long as their texts as read come to no more than 4096 bytes;
  // it is then rewritten across them, their line ends as written.
  size_t declarationLines = 1;
  if (xml && opensOpen(outs[0])) {
    std::string joined = outs[0];
    size_t read = sizes[0];
    for (size_t k = 1; k < outs.size(); ++k) {
      read += sizes[k];
      if (read > 4096) break;
      joined += "\r\n" + outs[k];
      if (closes(joined)) {
        declarationLines = k + 1;
        outs[0] = joined;
        break;
      }
    }
  }
  std::string& first = outs[0];
  // An open declaration that no rewrite touches.
  leftOpen = !xml && opensOpen(first) && first == RewriteDeclaration(first);
  // No declaration goes before one that stays open.
  if (xml && !OpensWithDeclaration(first) && first != "<?xml")
    first.insert(0, "<?xml version=\"1.0\" encoding=\"windows-1251\"?>");
  else
    first = RewriteDeclaration(first);
  undeclared = !xml && OpensWithMarkup(first);
  for (size_t i = 0; i < outs.size(); ++i)
    if (i == 0 || i >= declarationLines) run.output += outs[i] + "\r\n";

  // Input after the 26 that is more than 26s, line ends and 0s is text lost.
  uint64_t markLine = 0;
  if (mark != std::string_view::npos &&
      input.find_first_not_of(std::string_view("\x1A\r\n\0", 4), mark) != std::string_view::npos) {
    // Its line: one after each line end before it, with xml a lone CR too.
    markLine = 1;
    for (size_t i = 0; i < data.size(); ++i)
      markLine += data[i] == '\n' ||
                  (xml && data[i] == '\r' && (i + 1 == data.size() || data[i + 1] != '\n'));
  }
  bool highByte = false;
  for (const char c : run.output) highByte = highByte || static_cast<unsigned char>(c) >= 0x80;

  // By default, whether --xml would keep every character replaced: known where the input
  // can be read again, its data are at most 4 MiB, every line decoded and no CR was dropped
  // (--xml ends a line there), as the run of --xml that loses nothing.
  std::string hintOne, hintMany;
  const bool knowable =
      readAgain && emptied == 0 && dropped.count == 0 && data.size() <= 4 * 1024 * 1024;
  if (!xml && replaced != 0 && !knowable) {
    hintOne = " (с --xml он сохранится ссылкой &#N;, если стоит в тексте или значении атрибута)";
    hintMany =
        " (с --xml они сохранятся ссылками &#N;, если стоят в тексте или значениях атрибутов)";
  } else if (!xml && replaced != 0 && Convert(input, true, name).replaced == 0) {
    hintOne = " (с --xml он сохранится ссылкой &#N;)";
    hintMany = " (с --xml они сохранятся ссылками &#N;)";
  }
  const std::string at = "vdrl: " + Shown(name) + ": ";
  std::string& err = run.standardError;
  if (emptied == 1) {
    err +=
        at + "строка " + std::to_string(firstEmptied) + " не в кодировке UTF-8 и записана пустой\n";
  } else if (emptied > 1) {
    err += at + std::to_string(emptied);
    err += Form(emptied, " строка не в кодировке UTF-8 записана пустой",
                " строки не в кодировке UTF-8 записаны пустыми",
                " строк не в кодировке UTF-8 записаны пустыми");
    err += ", первая — строка " + std::to_string(firstEmptied) + "\n";
  }
  if (markLine != 0)
    err += at + "данные после байта 26 (Ctrl-Z) в строке " + std::to_string(markLine) +
           " не преобразованы\n";
  if (dropped.count == 1) {
    err += at + "символ CR без LF удалён в строке " + std::to_string(dropped.firstLine) + "\n";
  } else if (dropped.count > 1) {
    err += at + std::to_string(dropped.count);
    err += Form(dropped.count, " символ CR без LF удалён", " символа CR без LF удалены",
                " символов CR без LF удалены");
    err += ", первый — в строке " + std::to_string(dropped.firstLine) + "\n";
  }
  if (undeclared && highByte)
    err += at +
           "в выходном файле нет объявления кодировки windows-1251; с ключом --xml оно "
           "будет добавлено\n";
  if (leftOpen)
    err += at +
           "объявление XML в строке 1 не закрыто в ней и не переписано: парсеры прочтут "
           "выходной файл как UTF-8 (с --xml оно будет переписано)\n";
  const std::string code = CodeWords(replacedCode);
  const std::string line = " в строке " + std::to_string(firstReplaced);
  if (replaced == 1 && !xml) {
    err += at + "символ " + code + ", которого нет в Windows-1251, заменён" + line + hintOne + "\n";
  } else if (replaced == 1) {
    err += at + "символ " + code +
           ", недопустимый в XML (одиночный суррогат, U+FFFE или U+FFFF), заменён" + line + "\n";
  } else if (replaced > 1 && !xml) {
    err += at + std::to_string(replaced);
    err += Form(replaced, " символ, которого нет в Windows-1251, заменён",
                " символа, которых нет в Windows-1251, заменены",
                " символов, которых нет в Windows-1251, заменены");
    err += ", первый — " + code + line + hintMany + "\n";
  } else if (replaced > 1) {
    err += at + std::to_string(replaced);
    err +=
        Form(replaced, " символ, недопустимый в XML, заменён",
             " символа, недопустимых в XML, заменены", " символов, недопустимых в XML, заменены");
    err += ", первый — " + code + line + " (одиночные суррогаты, U+FFFE, U+FFFF)\n";
  }
  const std::string where =
      " " + SpotWords(misplacedSpot) + " в строке " + std::to_string(firstMisplaced) + "\n";
  if (misplaced == 1) {
    err += at + "символ " + CodeWords(misplacedCode) + ", которого нет в Windows-1251, заменён" +
           where;
  } else if (misplaced > 1) {
    err += at + std::to_string(misplaced);
    err += Form(misplaced, " символ, которого нет в Windows-1251, заменён",
                " символа, которых нет в Windows-1251, заменены",
                " символов, которых нет в Windows-1251, заменены");
    err += " там, где ссылка &#N; невозможна, первый — " + CodeWords(misplacedCode) + where;
  }
  run.replaced = replaced + misplaced;
  run.status = emptied != 0 || markLine != 0 || misplaced != 0 ? 2 : 0;
  return run;
}

}  // namespace model
