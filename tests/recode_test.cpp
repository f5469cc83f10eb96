// vandrel: tests of the UTF-8 decoder, the narrowing and the line recoding.
#include "recode/recode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/codepage_1251.h"
#include "platform/platform_double.h"
#include "recode/unit_map.h"
#include "steps/utf8_rule.h"
#include "tests/reference_model.h"
#include "tests/step_levels.h"

namespace {

struct TWidenCase {
  const char* reason;
  std::string input;
  std::u16string units;  // what the line decodes to; empty for a line that fails
};

// What the one pass makes of a line by the table in use: its bytes, or nothing where it
// does not decode.
std::string Recoded(const std::string& line, bool references = false,
                    uint64_t* replaced = nullptr) {
  std::vector<char> out(MostRecodedBytes(line.size(), references) + RecodeSlack);
  const size_t written =
      RecodeInto(line.data(), line.size(), out.data(), NarrowingTable(), references, replaced);
  return written == RecodeFailed ? std::string() : std::string(out.data(), written);
}

// The units narrowed by the table in use.
std::string Narrowed(const std::u16string& units) {
  std::string bytes;
  for (const char16_t unit : units) bytes += static_cast<char>(NarrowingTable()[unit]);
  return bytes;
}

const std::vector<TWidenCase> WidenCases = {
    {"empty line", "", u""},
    {"ASCII and control bytes", std::string("a\tb\x7F", 4), u"a\tb\x7F"},
    {"zero byte is an ordinary one-byte sequence", std::string("a\0b", 3),
     std::u16string(u"a\0b", 3)},
    {"Cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
     u"\u041F\u0440\u0438\u0432\u0435\u0442"},
    {"three-byte numero sign", "\xE2\x84\x96", u"\u2116"},
    // A unit below 0x80 from two or more bytes fails the line; 0x80 and above decode.
    {"overlong <", "\xC0\xBC", u""},
    {"overlong LF", "\xC0\x8A", u""},
    {"overlong zero", "\xC0\x80", u""},
    {"overlong 26", "\xC0\x9A", u""},
    {"overlong DEL, the last two-byte lead below C2", "\xC1\xBF", u""},
    {"C2 80 is U+0080, the least unit of two bytes", "\xC2\x80", u"\u0080"},
    {"three-byte overlong zero", "\xE0\x80\x80", u""},
    {"three-byte overlong <", "\xE0\x80\xBC", u""},
    {"three-byte overlong DEL, the last below E0 82", "\xE0\x81\xBF", u""},
    {"E0 82 80 is an overlong U+0080 and decodes", "\xE0\x82\x80", u"\u0080"},
    {"E0 9F BF is an overlong U+07FF and decodes", "\xE0\x9F\xBF", u"\u07FF"},
    {"E0 90 9F is an overlong U+041F and decodes", "\xE0\x90\x9F", u"\u041F"},
    {"E1 80 80 is U+1000", "\xE1\x80\x80", u"\u1000"},
    {"lone high surrogate passes", "\xED\xA0\x80", std::u16string(1, char16_t(0xD800))},
    {"encoded surrogate pair passes", "\xED\xA0\xBD\xED\xB8\x80",
     std::u16string({char16_t(0xD83D), char16_t(0xDE00)})},
    {"continuation 80 leads two bytes, to a unit below 0x80", "\x80\x80", u""},
    {"continuation 80 before A6 would be &", "\x80\xA6", u""},
    {"continuation 81 before BF would be DEL", "\x81\xBF", u""},
    {"continuation 82 leads two bytes", "\x82\x80", u"\u0080"},
    {"continuation 9F leads two bytes", "\x9F\xBF", u"\u07FF"},
    {"continuation BF leads three bytes", "\xBF\xBF\xBF", u"\uFFFF"},
    {"continuation A0 leads three bytes, to a unit below 0x80", "\xA0\x80\xBC", u""},
    {"continuation B0 leads three bytes, to a unit below 0x80", "\xB0\x81\xBF", u""},
    {"continuation A0 leads three bytes", "\xA0\x82\x80", u"\u0080"},
    {"continuation A1 leads three bytes", "\xA1\x80\x80", u"\u1000"},
    {"F7 loses bit 4", "\xF7\xBF\xBF", u"\u7FFF"},
    {"F8 is a three-byte lead", "\xF8\x80\x80", u"\u8000"},
    {"F0 loses bit 4, to a unit below 0x80", "\xF0\x80\xBC", u""},
    {"F0 loses bit 4", "\xF0\x82\x80", u"\u0080"},
    {"F0 before three continuations that are no character, to a unit below 0x80",
     "\xF0\x80\x80\xBC", u""},
    {"FF is a three-byte lead", "\xFF\xBF\xBF", u"\uFFFF"},
    {"BOM in the middle is U+FEFF", "a\xEF\xBB\xBF", u"a\uFEFF"},
    {"four-byte emoji becomes its surrogate pair", "\xF0\x9F\x98\x80",
     std::u16string({char16_t(0xD83D), char16_t(0xDE00)})},
    {"four-byte sequence before ASCII",
     "\xF0\x9F\x98\x80"
     "A",
     std::u16string({char16_t(0xD83D), char16_t(0xDE00), u'A'})},
    {"highest code point", "\xF4\x8F\xBF\xBF",
     std::u16string({char16_t(0xDBFF), char16_t(0xDFFF)})},
    {"cut four-byte sequence keeps the three-byte rule", "\xF0\x9F\x98", u"\u07D8"},
    {"four-byte lead before ASCII keeps the three-byte rule",
     "\xF0\x9F\x98"
     "A",
     u"\u07D8A"},
    {"overlong four-byte form is not a character: fourth byte fails", "\xF0\x8F\xBF\xBF", u""},
    {"above U+10FFFF is not a character: fourth byte fails", "\xF4\x90\x80\x80", u""},
    {"emoji then a stray continuation", "\xF0\x9F\x98\x80\x80", u""},
    {"lone continuation at the end", "ab\x80", u""},
    {"lone continuation before ASCII",
     "\x80"
     "ab",
     u""},
    {"two-byte lead cut by the end", "ab\xD0", u""},
    {"three-byte lead cut after one byte", "ab\xE2", u""},
    {"three-byte lead cut after two bytes", "ab\xE2\x84", u""},
    {"lead before ASCII",
     "\xC3"
     "ab",
     u""},
    {"lead before lead", "\xC3\xC3", u""},
    {"overlong lead before ASCII",
     "\xC0"
     "a",
     u""},
    {"F8 before ASCII",
     "\xF8"
     "ab",
     u""},
    {"FF before ASCII",
     "\xFF"
     "ab",
     u""},
    {"text already in Windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", u""},
};

// The tests' model and the one pass alike: the model's decoding is what every way of the
// program is held to, so it is held to these cases first.
TEST(WidenUtf8, DecodesByTheTwoLeadBitsAlone) {
  for (const TWidenCase& row : WidenCases) {
    SCOPED_TRACE(row.reason);
    std::u16string units;
    const bool decodes = model::WidenUtf8(row.input, units);
    EXPECT_EQ(decodes ? units : u"", row.units) << "the model";
    EXPECT_EQ(decodes, !row.units.empty() || row.input.empty()) << "the model";
    EXPECT_EQ(Recoded(row.input), Narrowed(row.units)) << "the one pass";
  }
}

// UTF-8 of units that hold no surrogates.
std::string Utf8(const std::u16string& units) {
  std::string bytes;
  for (const char16_t unit : units) {
    if (unit < 0x80) {
      bytes += static_cast<char>(unit);
    } else if (unit < 0x800) {
      bytes += static_cast<char>(0xC0 | (unit >> 6));
      bytes += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
      bytes += static_cast<char>(0xE0 | (unit >> 12));
      bytes += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (unit & 0x3F));
    }
  }
  return bytes;
}

// The decoder takes long runs of well-formed text many bytes a step: each case must decode
// the same at every offset within such a run, at every step level, and a faulty case must
// still empty the whole line.
TEST(WidenUtf8, DecodesTheSameWithinLongText) {
  const std::u16string mixed =
      u"\u0421\u0447\u0451\u0442 \u21167 \u00AB\u0420\u043E\u043C"
      u"\u0430\u0448\u043A\u0430\u00BB \u2014 \u0438\u0442\u043E"
      u"\u0433: 12 500,00 \u0440\u0443\u0431.; <a b=\"c\"/>";
  const std::u16string after = u" \u0438\u0442\u043E\u0433 \u2014 12 \u20BD" + mixed;
  ForEachStepLevel([&] {
    for (const TWidenCase& row : WidenCases) {
      SCOPED_TRACE(row.reason);
      const bool fails = row.units.empty() && !row.input.empty();
      for (size_t k = 0; k <= 70; ++k) {
        SCOPED_TRACE(k);
        const std::u16string before[] = {std::u16string(k, u'x'), mixed.substr(0, k)};
        for (const std::u16string& lead : before) {
          const std::u16string expected = fails ? u"" : lead + row.units + after;
          EXPECT_EQ(Recoded(Utf8(lead) + row.input + Utf8(after)), Narrowed(expected));
        }
      }
    }
  });
}

struct TRecodeCase {
  const char* reason;
  std::string input;
  std::string output;
};

TEST(RecodeInto, GivesWindows1251OrAnEmptyLine) {
  const std::vector<TRecodeCase> cases = {
      {"empty stays empty", "", ""},
      {"ASCII unchanged", "<?xml version=\"1.0\"?>", "<?xml version=\"1.0\"?>"},
      {"zero byte keeps the length", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"Привет", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xCF\xF0\xE8\xE2\xE5\xF2"},
      {"capital Io", "\xD0\x81", "\xA8"},
      {"small io", "\xD1\x91", "\xB8"},
      {"numero sign", "\xE2\x84\x96", "\xB9"},
      {"em dash", "\xE2\x80\x94", "\x97"},
      {"guillemet", "\xC2\xAB", "\xAB"},
      {"overlong markup empties the line", "<a>\xC0\xBCscript\xC0\xBE</a>", ""},
      {"overlong LF empties the line", "x\xC0\x8Ay", ""},
      {"80 8A would be an LF", "x\x80\x8Ay", ""},
      {"overlong zero empties the line", "\xC0\x80", ""},
      {"U+0080 has no Windows-1251 byte", "\xC2\x80", "?"},
      {"82 98 is U+0098, which keeps its byte", "\x82\x98", "\x98"},
      {"a character outside the code page", "\xE4\xB8\xAD", "?"},
      {"emoji: a pair of units, each outside the code page",
       "a\xF0\x9F\x98\x80"
       "b",
       "a??b"},
      {"malformed line", "ab\xE2\x84", ""},
  };
  for (const TRecodeCase& row : cases) {
    SCOPED_TRACE(row.reason);
    EXPECT_EQ(Recoded(row.input), row.output);
  }
}

TEST(NarrowingTable, NoUnitBecomesMarkupUnlessItIsMarkup) {
  // Look-alikes that a best-fit conversion would turn into < > & " '.
  const char16_t lookAlikes[] = {0x2190, 0x25C4, 0xFF1C, 0x2192, 0x25BA,
                                 0x2642, 0xFF1E, 0xFF06, 0xFF02, 0xFF07};
  for (char16_t unit : lookAlikes) {
    SCOPED_TRACE(static_cast<int>(unit));
    EXPECT_EQ(Narrowed(std::u16string(1, unit)), "?");
  }
  EXPECT_EQ(Narrowed(u"<>&\"'"), "<>&\"'");
}

std::string HexBytes(const std::string& bytes) {
  std::string text;
  for (const char byte : bytes) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02X", static_cast<unsigned char>(byte));
    text += hex;
  }
  return text;
}

bool IsMarkupOrControl(unsigned char byte) {
  return byte < 0x20 || byte == 0x7F || byte == '<' || byte == '>' || byte == '&' || byte == '"' ||
         byte == '\'';
}

// Every sequence of two to four bytes of 80-FF, each alone between letters, at every step
// level: the line comes out empty or with none of < > & " ', no control byte and no DEL.
// The bytes of markup and the control bytes come only from themselves, one byte each.
// Every two-byte form is tried, every three-byte form whose last two bytes are
// continuations (any other is cut short by the letter after it), and every such
// four-byte form with one of a few last bytes.
TEST(RecodeInto, NoFormOfTwoOrMoreBytesBecomesMarkupOrAControlByte) {
  std::vector<std::string> forms;
  for (unsigned b0 = 0x80; b0 <= 0xFF; ++b0) {
    for (unsigned b1 = 0x80; b1 <= 0xFF; ++b1) {
      const std::string two = {static_cast<char>(b0), static_cast<char>(b1)};
      forms.push_back(two);
      for (unsigned b2 = 0x80; b1 <= 0xBF && b2 <= 0xBF; ++b2) {
        forms.push_back(two + static_cast<char>(b2));
        if (b0 < 0xF0) continue;
        for (unsigned b3 : {0x80u, 0xBCu, 0xBFu})
          forms.push_back(two + static_cast<char>(b2) + static_cast<char>(b3));
      }
    }
  }
  const std::string around(8, 'x');
  ForEachStepLevel([&] {
    size_t decoded = 0;
    std::string line;
    for (const std::string& form : forms) {
      line = Recoded(around + form + around);
      if (line.empty()) continue;
      ++decoded;
      for (const char byte : line) {
        if (IsMarkupOrControl(static_cast<unsigned char>(byte))) {
          ADD_FAILURE() << "the form" << HexBytes(form) << " gave the byte "
                        << int{static_cast<unsigned char>(byte)};
          return;
        }
      }
    }
    EXPECT_GT(decoded, forms.size() / 10) << "too few forms decode for the test to tell";
  });
}

// One recoder for a line after another, as the stream keeps it.
TEST(TLineRecoder, AFailedLineLeavesNothingForTheNext) {
  TLineRecoder recoder(NarrowingTable());
  const auto recode = [&recoder](const std::string& line) {
    recoder.Start();
    std::vector<char> place(recoder.RoomFor(line.size()));
    std::string out(place.data(), recoder.Take(line.data(), line.size(), place.data()));
    char last[TLineRecoder::FinishRoom];
    out.append(last, recoder.Finish(last));
    return recoder.Failed() ? std::string() : out;
  };
  EXPECT_EQ(recode("ab\xD0"), "");
  // Would continue the cut sequence if anything were kept.
  EXPECT_EQ(recode("\xB0\xD0\x9F"), "");
  EXPECT_EQ(recode("\xD0\x9F"), "\xCF");
}

}  // namespace

namespace {

// Every well-formed case of the decoder's table, each followed by a space, so that the ends
// of pieces fall on every kind of sequence and between the units of every pair.
std::string EveryWellFormedCase() {
  std::string text;
  for (const TWidenCase& row : WidenCases)
    if (!row.units.empty()) text += row.input + " ";
  return text;
}

// A fault anywhere in a long line empties it, wherever it falls.
TEST(RecodeInto, ALongLineComesOutWholeOrEmpty) {
  std::string body;
  while (body.size() < 8 * 128) body += EveryWellFormedCase();
  ASSERT_FALSE(Recoded(body).empty());
  for (const size_t at : {size_t{0}, size_t{63}, body.size() / 2, body.size()}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(Recoded(body.substr(0, at) + "\xD0" + body.substr(at)), "");  // a cut sequence
  }
}

}  // namespace

namespace {

// What a way makes of a line: its bytes and the characters it replaced, or nothing where a
// line that held text comes out empty (it does not decode; the table's narrowing never
// gives nothing).
struct TRecoded {
  bool decoded = true;
  std::string bytes;
  uint64_t replaced = 0;
  bool operator==(const TRecoded& other) const {
    return decoded == other.decoded && bytes == other.bytes && replaced == other.replaced;
  }
};
void PrintTo(const TRecoded& recoded, std::ostream* out) {
  if (!recoded.decoded) {
    *out << "(does not decode)";
    return;
  }
  *out << testing::PrintToString(recoded.bytes) << ", " << recoded.replaced << " replaced";
}
const TRecoded Undecoded = {false, "", 0};

// The tests' model: the line decoded into units and narrowed unit by unit.
TRecoded Reference(const std::string& input, bool references = false) {
  uint64_t replaced = 0;
  bool malformed = false;
  const std::string line = model::RecodeLine(input, references, replaced, malformed);
  if (malformed) return Undecoded;
  return {true, line, replaced};
}

// Bytes past a destination's room and slack: the recoding must leave them as they are.
const std::string Untouched(16, '\xEE');

TRecoded OnePass(const std::string& input, bool references = false) {
  std::string out(MostRecodedBytes(input.size(), references) + RecodeSlack, '\xEE');
  out += Untouched;
  uint64_t replaced = 0;
  const size_t written =
      RecodeInto(input.data(), input.size(), &out[0], NarrowingTable(), references, &replaced);
  EXPECT_EQ(out.substr(out.size() - Untouched.size()), Untouched) << "written past the room";
  if (written == RecodeFailed) return Undecoded;
  EXPECT_LE(written, MostRecodedBytes(input.size(), references));
  out.resize(written);
  return {true, out, replaced};
}

// The line in pieces of the given sizes, the last size repeated to the end; with check,
// only checked (its count is the recoder's, its bytes the reference's).
TRecoded InPieces(const std::string& input, const std::vector<size_t>& sizes, bool check = false,
                  bool references = false) {
  TLineRecoder recoder(NarrowingTable(), references);
  recoder.Start();
  std::string out;
  size_t at = 0;
  for (size_t k = 0; at < input.size(); ++k) {
    const size_t piece = std::min(sizes[std::min(k, sizes.size() - 1)], input.size() - at);
    std::string room(recoder.RoomFor(piece), '\xEE');
    room += Untouched;
    const size_t written = recoder.Take(input.data() + at, piece, check ? nullptr : &room[0]);
    EXPECT_LE(written, recoder.RoomFor(piece) - RecodeSlack);
    EXPECT_EQ(room.substr(room.size() - Untouched.size()), Untouched) << "written past the room";
    out.append(room, 0, check ? 0 : written);
    at += piece;
  }
  char last[TLineRecoder::FinishRoom];
  const size_t written = recoder.Finish(check ? nullptr : last);
  out.append(last, check ? 0 : written);
  if (recoder.Failed()) return Undecoded;
  return {true, check ? Reference(input, references).bytes : out, recoder.Replaced()};
}

// Characters without a form of their own, written each way they can be: with references
// they are kept, composed or substituted.
const std::string WithoutForm = Utf8(
    u"caf\u00E9 \u20BD\u2212 \u0421\u0435\u043C\u0435\u0308\u043D\u043E\u0432 "
    u"\u0438\u0306\u0418\u0306\u0443\u0306\u0423\u0306\u0435\u0308\u0415\u0308"
    u"\u0456\u0308\u0406\u0308 a\u0308\u0438\u0308\u0438\u0306\u0306 \U0001F600"
    u"\uFFFE\uFFFF\u2190\u0098");
const std::string SurrogatesInThreeBytes =
    "\xED\xA0\xBD\xED\xB8\x80 \xED\xA0\x80x \xED\xB8\x80\xED\xA0\xBD\xF0\x9F\x98\x80";

// Every case of the decoder's table, alone and within long text at every offset from the
// start of a vector step: the one pass gives the reference's bytes, and fails where it
// fails, at every step level.
TEST(RecodeInto, GivesTheTwoStepBytesAndStatus) {
  const std::string mixed =
      Utf8(
          u"\u0421\u0447\u0451\u0442 \u21167 \u00AB\u0420\u043E\u043C\u0430\u0448\u043A\u0430\u00BB"
          u" \u2014 <a b=\"c\"/> \u2190\u0000") +
      WithoutForm + SurrogatesInThreeBytes;
  ForEachStepLevel([&] {
    for (const TWidenCase& row : WidenCases) {
      SCOPED_TRACE(row.reason);
      for (size_t k = 0; k <= 70; ++k) {
        SCOPED_TRACE(k);
        const std::string around[] = {std::string(k, 'x'), mixed.substr(0, k)};
        for (const std::string& before : around) {
          for (const std::string& input : {before + row.input, before + row.input + mixed}) {
            for (bool references : {false, true})
              EXPECT_EQ(OnePass(input, references), Reference(input, references)) << references;
          }
        }
      }
    }
  });
}

// Every unit that a sequence of two or three bytes can give, each narrowed by the step's
// arithmetic or by the table, at shifting places within the steps' windows; each
// two-byte sequence also at each place among three letters, where steps take four
// letters at once. A sequence whose unit is below LeastMultiByteUnit fails its line, in
// both ways, wherever it stands.
TEST(RecodeInto, GivesTheTwoStepBytesForEveryTwoAndThreeByteSequence) {
  std::string every;
  std::vector<std::string> low;
  const std::string letter = "\xD0\xB0";  // а
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    const unsigned char l = static_cast<unsigned char>(lead);
    for (int next = 0x80; next <= 0xBF; ++next) {
      const unsigned char b1 = static_cast<unsigned char>(next);
      if (IsTwoByteLead(l)) {
        const std::string sequence = {static_cast<char>(lead), static_cast<char>(next)};
        if (TwoByteUnit(l, b1) < LeastMultiByteUnit) {
          low.push_back(sequence);
          continue;
        }
        every += sequence + "x";
        for (int place = 0; place < 4; ++place) {
          for (int k = 0; k < 4; ++k) every += k == place ? sequence : letter;
          every += ' ';
        }
        continue;
      }
      for (int last = 0x80; last <= 0xBF; ++last) {
        const std::string sequence = {static_cast<char>(lead), static_cast<char>(next),
                                      static_cast<char>(last)};
        if (ThreeByteUnit(l, b1, static_cast<unsigned char>(last)) < LeastMultiByteUnit)
          low.push_back(sequence);
        else
          every += sequence;
      }
    }
    every += ' ';
  }
  ASSERT_FALSE(low.empty());
  ForEachStepLevel([&] {
    for (size_t shift = 0; shift < 3; ++shift) {
      SCOPED_TRACE(shift);
      const std::string input = std::string(shift, 'x') + every;
      for (bool references : {false, true}) {
        const TRecoded reference = Reference(input, references);
        ASSERT_TRUE(reference.decoded);
        EXPECT_EQ(OnePass(input, references), reference) << references;
      }
    }
    for (const std::string& sequence : low) {
      SCOPED_TRACE(testing::PrintToString(sequence));
      for (const std::string& input :
           {sequence, letter + sequence, every.substr(0, 70) + letter + sequence + letter}) {
        EXPECT_EQ(Reference(input), Undecoded);
        EXPECT_EQ(OnePass(input), Undecoded);
        EXPECT_EQ(OnePass(input, true), Undecoded);
      }
    }
  });
}

// Wherever the pieces end, within a sequence or between the units of a pair, they give the
// bytes of the whole line, and a fault in any piece fails the line.
TEST(TLineRecoder, PiecesSplitAnywhereGiveTheWholeLine) {
  std::string cases;
  for (const TWidenCase& row : WidenCases) cases += row.input + " ";  // the faulty ones too
  std::string wellFormed = EveryWellFormedCase();
  ForEachStepLevel([&] {
    for (const std::string& input :
         {wellFormed, cases, std::string("ab\xE2\x84"), std::string("\xF0\x9F\x98"),
          WithoutForm + SurrogatesInThreeBytes + std::string(40, 'x') + WithoutForm}) {
      for (bool references : {false, true}) {
        SCOPED_TRACE(references ? "with references" : "substitutes");
        const TRecoded whole = Reference(input, references);
        for (size_t size = 1; size <= 9; ++size) {
          SCOPED_TRACE("pieces of " + std::to_string(size));
          EXPECT_EQ(InPieces(input, {size}, false, references), whole);
          EXPECT_EQ(InPieces(input, {size}, true, references), whole) << "checked only";
        }
        for (size_t first = 0; first <= 80 && first <= input.size(); ++first) {
          SCOPED_TRACE("cut after " + std::to_string(first));
          EXPECT_EQ(InPieces(input, {first, 1, 2, input.size()}, false, references), whole);
        }
      }
    }
  });
}

}  // namespace

namespace {

// The table is the host's answers with the markup guard applied; the map holds a unit
// exactly where the host narrows it to a byte that it widens back to that unit, surrogates
// never, and ASCII and U+0410-U+044F always: unit by unit, on the Windows-1251 tables and on
// hosts whose code page differs from them.
TEST(MakeNarrowing, HoldsTheUnitsThatComeBackFromTheirByte) {
  struct THostCase {
    const char* reason;
    std::map<char16_t, char> narrowedAs;
    std::map<char, char16_t> widenedAs;
  };
  const std::vector<THostCase> cases = {
      {"the Windows-1251 tables", {}, {}},
      {"a byte's unit narrows to another byte", {{u'\u20AC', '?'}}, {}},
      {"a byte widens to a unit outside Windows-1251",
       {{u'\u2603', '\x98'}},
       {{'\x98', u'\u2603'}}},
      {"a byte widens to a surrogate", {{char16_t(0xD800), '\x98'}}, {{'\x98', char16_t(0xD800)}}},
      {"a letter's byte widens elsewhere", {}, {{'\xC0', u'\u0100'}}},
  };
  for (const THostCase& row : cases) {
    SCOPED_TRACE(row.reason);
    platform::TPlatformDouble host;
    host.narrowedAs = row.narrowedAs;
    host.widenedAs = row.widenedAs;
    std::u16string every(0x10000, u'\0');
    for (uint32_t unit = 0; unit < 0x10000; ++unit) every[unit] = static_cast<char16_t>(unit);
    std::string bytes(every.size(), '\0');
    const int32_t count = static_cast<int32_t>(every.size());
    platform::TFailure failure;
    ASSERT_EQ(host.NarrowUnits(every.data(), count, bytes.data(), count, failure), count);
    std::u16string back(every.size(), u'\0');
    ASSERT_EQ(host.WidenBytes(bytes.data(), count, back.data(), count, failure), count);
    // The host converts as the row says, or the row tells nothing.
    for (const auto& [unit, byte] : row.narrowedAs) ASSERT_EQ(bytes[unit], byte);
    for (const auto& [byte, unit] : row.widenedAs) {
      char16_t widened = 0;
      ASSERT_EQ(host.WidenBytes(&byte, 1, &widened, 1, failure), 1);
      ASSERT_EQ(widened, unit);
    }

    ASSERT_TRUE(MakeNarrowing(failure));
    const TUnitMap& map = UnitMap();
    int wrong = 0;
    for (uint32_t unit = 0; unit < 0x10000 && wrong < 5; ++unit) {
      const unsigned char answer = static_cast<unsigned char>(bytes[unit]);
      if (NarrowingTable()[unit] == GuardMarkup(static_cast<char16_t>(unit), answer)) continue;
      ADD_FAILURE() << "U+" << std::hex << unit << " narrows to " << int{NarrowingTable()[unit]};
      ++wrong;
    }
    for (uint32_t unit = 0; unit < 0x10000 && wrong < 5; ++unit) {
      const bool plain = unit < 0x80 || (unit >= 0x0410 && unit <= 0x044F);
      const bool surrogate = unit >= 0xD800 && unit <= 0xDFFF;
      const bool expected = plain || (!surrogate && back[unit] == every[unit]);
      if (map.Exact(static_cast<char16_t>(unit)) == expected) continue;
      ADD_FAILURE() << "U+" << std::hex << unit << (expected ? " left out" : " taken as exact");
      ++wrong;
    }
  }
  // The other tests' table and map again.
  platform::TPlatformDouble host;
  platform::TFailure failure;
  ASSERT_TRUE(MakeNarrowing(failure));
}

// A call that produces nothing fails the making and leaves the table and map in use as they
// were.
TEST(MakeNarrowing, AFailedCallLeavesTheMapAsItWas) {
  for (const char* service : {"WidenBytes", "NarrowUnits"}) {
    SCOPED_TRACE(service);
    platform::TPlatformDouble host;
    host.widenedAs = {{'\x98', u'\u2603'}};
    host.narrowedAs = {{u'\u2603', '\x98'}};
    host.FailCall(service, 1, 87);
    platform::TFailure failure;
    EXPECT_FALSE(MakeNarrowing(failure));
    EXPECT_EQ(failure.code, 87) << "the failed call's own";
    EXPECT_FALSE(UnitMap().Exact(u'\u2603'));
    EXPECT_TRUE(UnitMap().Exact(u'\u0098'));
    EXPECT_EQ(NarrowingTable()[0x2603], '?');
  }
}

}  // namespace
