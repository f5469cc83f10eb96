// vandrel: the UTF-8 decoder and the narrowing to Windows-1251.
#include "recode/recode.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/platform.h"
#include "steps/steps.h"
#include "steps/utf8_rule.h"

namespace {

bool IsHighSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

uint32_t CodePoint(char16_t high, char16_t low) {
  return 0x10000 + ((uint32_t{high} - 0xD800) << 10) + (uint32_t{low} - 0xDC00);
}

// XML has no reference for a surrogate, U+FFFE or U+FFFF.
bool Referable(char16_t unit) {
  return !(unit >= 0xD800 && unit <= 0xDFFF) && unit != 0xFFFE && unit != 0xFFFF;
}

// The longest reference: "&#1114111;".
constexpr size_t LongestReference = 10;

// Writes "&#N;" at dest; gives its length.
size_t WriteReference(uint32_t code, char* dest) {
  char digits[7];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + code % 10);
    code /= 10;
  } while (code != 0);
  dest[0] = '&';
  dest[1] = '#';
  for (size_t k = 0; k < count; ++k) dest[2 + k] = digits[count - 1 - k];
  dest[2 + count] = ';';
  return count + 3;
}
static_assert(MostRecodedBytes(4, true) >= LongestReference, "a four-byte character's room");

// The letters that Windows-1251 has only composed: a base and a combining mark give one.
struct TComposition {
  char16_t base;
  char16_t mark;
  char16_t composed;
};
constexpr char16_t Breve = 0x0306;
constexpr char16_t Diaeresis = 0x0308;
constexpr TComposition Compositions[] = {
    {0x0438, Breve, 0x0439},     {0x0418, Breve, 0x0419},      // и И → й Й
    {0x0443, Breve, 0x045E},     {0x0423, Breve, 0x040E},      // у У → ў Ў
    {0x0435, Diaeresis, 0x0451}, {0x0415, Diaeresis, 0x0401},  // е Е → ё Ё
    {0x0456, Diaeresis, 0x0457}, {0x0406, Diaeresis, 0x0407},  // і І → ї Ї
};

// The composed letter of base and mark, or 0.
char16_t Composed(char16_t base, char16_t mark) {
  if (mark != Breve && mark != Diaeresis) return 0;
  for (const TComposition& letter : Compositions)
    if (letter.base == base && letter.mark == mark) return letter.composed;
  return 0;
}

// The most bytes on which the decoding of one sequence depends: a lead, two continuations,
// and the byte after them that makes a four-byte sequence.
constexpr size_t SequenceBytes = 4;

// The most bytes that the one-sequence step looks at: a high surrogate in three bytes and
// the longest sequence after it, or a letter and the combining mark after it.
constexpr size_t LookaheadBytes = 3 + SequenceBytes;
static_assert(TLineRecoder::HeldLimit == LookaheadBytes - 1, "held: all but one look");

}  // namespace

size_t TLineRecoder::PieceFor(size_t room) const {
  if (room < RoomFor(0)) return 0;
  const size_t bytes = room - RecodeSlack;
  // The inverse of MostRecodedBytes, rounded down.
  const size_t most = references_ ? bytes / 10 : bytes;
  return most > HeldLimit ? most - HeldLimit : 0;
}

size_t TLineRecoder::Recode(const unsigned char* bytes, size_t& length, size_t& p, bool lineEnds,
                            bool toRule, char* dest) {
  if (dest == nullptr) {
    // Only checked: recoded all the same, a scratch area's worth at a time, as that takes
    // the fastest way through the decoder.
    char scratch[ScratchBytes + RecodeSlack];
    const size_t chunk = references_ ? ScratchBytes / 10 : ScratchBytes;
    while (p < length) {
      const bool last = length - p <= chunk;
      const size_t from = p;
      const size_t planned = last ? length : p + chunk;
      size_t end = planned;
      RecodeTo(bytes, end, p, last && lineEnds, toRule, scratch);
      if (failed_) return 0;
      if (end < planned) {  // cut by a rule byte
        length = end;
        break;
      }
      if (p == from) break;  // the rest may belong to a sequence that goes on in the next piece
    }
    return 0;
  }
  return RecodeTo(bytes, length, p, lineEnds, toRule, dest);
}

size_t TLineRecoder::RecodeTo(const unsigned char* bytes, size_t& length, size_t& p, bool lineEnds,
                              bool toRule, char* dest) {
  if (reader_ == nullptr) return RecodeRun(bytes, length, p, lineEnds, toRule, dest);
  // The steps take the bytes as they do without the reader, markup and all; the reader
  // follows, brought up to each sequence that they leave, whose place decides it, and at
  // the end to where they stopped.
  read_ = p;
  const size_t written = RecodeRun(bytes, length, p, lineEnds, toRule, dest);
  if (!failed_) reader_->Scan(bytes + read_, p - read_);
  return written;
}

size_t TLineRecoder::RecodeRun(const unsigned char* bytes, size_t& length, size_t& p, bool lineEnds,
                               bool toRule, char* dest) {
  const TSteps& steps = *Steps;
  // With references, the last bytes of a piece are left to the one-sequence step, which
  // looks at the sequence after a letter for a combining mark: so a letter never ends what
  // a piece wrote while its mark waits for the next.
  const auto stepEndOf = [this, &lineEnds](size_t end) {
    return lineEnds || !references_ ? end : end > LookaheadBytes ? end - LookaheadBytes : 0;
  };
  size_t stepEnd = stepEndOf(length);
  size_t written = 0;
  while (p < length) {
    // The step takes the sequences that need no rule but the plain one and whose units
    // have a form of their own, the decoder's own step each other sequence.
    if (p < stepEnd)
      steps.recodeRun(bytes, stepEnd, p, dest, written, table_, map_->exact, nullptr);
    if (p == length) break;
    if (toRule) {
      // The step stops before every rule byte, the one-sequence step does not: the bytes it
      // may look at must hold none.
      const size_t window = std::min(length, p + LookaheadBytes);
      const size_t r = p + steps.ordinaryRunLength(reinterpret_cast<const char*>(bytes + p),
                                                   static_cast<uint32_t>(window - p));
      if (r < window) {
        length = r;
        lineEnds = false;  // a dropped CR, or the line's end: the next bytes decide
        toRule = false;
        stepEnd = std::min(stepEnd, stepEndOf(length));
        continue;
      }
    }
    if (!lineEnds && length - p < LookaheadBytes) break;
    if (reader_ != nullptr) {
      reader_->Scan(bytes + read_, p - read_);
      read_ = p;
      reader_->Ordinary(bytes + p, 1);  // settles a token that a byte above 0x7F breaks
      place_ = reader_->Place();
    }
    if (!TakeSequence(bytes, length, p, dest, written)) {
      failed_ = true;
      return 0;
    }
  }
  return written;
}

bool TLineRecoder::TakeSequence(const unsigned char* bytes, size_t length, size_t& p, char* dest,
                                size_t& written) {
  char16_t units[2];
  size_t n = 0;
  if (!DecodeSequence(bytes, length, p, units, n)) return false;
  char16_t next[2] = {0, 0};
  size_t m = 0;
  size_t after = p;
  // The sequence after this one, where it decodes to one unit: a pair's low surrogate, or a
  // combining mark. A malformed one fails the line at the next step.
  const bool nextOne =
      n == 1 && p < length && DecodeSequence(bytes, length, after, next, m) && m == 1;
  if (nextOne && IsHighSurrogate(units[0]) && IsLowSurrogate(next[0])) {
    units[n++] = next[0];
    p = after;
  }
  const bool stands = reader_ == nullptr || ReferenceStands(place_) || place_ == xpCdata;
  if (n == 2) {  // a pair, written in four bytes or as two surrogates
    if (references_ && stands) {
      written += WriteCdataReference(CodePoint(units[0], units[1]), dest + written);
    } else {
      dest[written++] = static_cast<char>(table_[units[0]]);
      dest[written++] = static_cast<char>(table_[units[1]]);
      CountSubstitute(CodePoint(units[0], units[1]));
    }
    return true;
  }
  char16_t unit = units[0];
  if (references_) {
    if (nextOne) {
      if (const char16_t composed = Composed(unit, next[0])) {
        unit = composed;
        p = after;
      }
    }
    if (written > 0 && !map_->Exact(unit)) {
      // A mark after a letter that the step wrote.
      for (const TComposition& letter : Compositions) {
        if (letter.mark == unit &&
            static_cast<unsigned char>(dest[written - 1]) == table_[letter.base]) {
          dest[written - 1] = static_cast<char>(table_[letter.composed]);
          return true;
        }
      }
    }
    if (!map_->Exact(unit) && Referable(unit) && stands) {
      written += WriteCdataReference(unit, dest + written);
      return true;
    }
  }
  if (!map_->Exact(unit)) {
    if (Referable(unit))
      CountSubstitute(unit);
    else
      CountReplaced(unit);
  }
  dest[written++] =
      static_cast<char>(references_ && unit == UnassignedByteUnit ? '?' : table_[unit]);
  return true;
}

// A reference, in CDATA with the section closed before it and opened again after it.
size_t TLineRecoder::WriteCdataReference(uint32_t code, char* dest) const {
  if (reader_ == nullptr || place_ != xpCdata) return WriteReference(code, dest);
  constexpr std::string_view close = "]]>", open = "<![CDATA[";
  std::memcpy(dest, close.data(), close.size());
  size_t n = close.size() + WriteReference(code, dest + close.size());
  std::memcpy(dest + n, open.data(), open.size());
  return n + open.size();
}

void TLineRecoder::CountSubstitute(uint32_t code) {
  if (reader_ != nullptr && references_ && !ReferenceStands(place_) && place_ != xpCdata) {
    if (misplaced_.count++ == 0) {
      misplaced_.first = place_;
      misplaced_.firstCode = code;
    }
  } else {
    CountReplaced(code);
  }
}

size_t TLineRecoder::Take(const char* piece, size_t count, char* dest) {
  if (failed_) return 0;
  return TakeUpTo(piece, count, dest, false);
}

size_t TLineRecoder::TakeRun(const char* piece, size_t count, char* dest, size_t& taken) {
  // With references, a letter before a CR waits for a mark that may follow the CR, and the
  // step would write it before the CR is seen: the run's end is found first.
  if (!failed_ && !references_) {
    taken = count;
    const size_t written = TakeUpTo(piece, taken, dest, true);
    if (!failed_) return written;
  }
  taken = 0;
  while (taken < count) {
    const uint32_t ask = static_cast<uint32_t>(std::min<size_t>(count - taken, UINT32_MAX));
    const uint32_t run = Steps->ordinaryRunLength(piece + taken, ask);
    taken += run;
    if (run < ask) break;
  }
  return failed_ ? 0 : TakeUpTo(piece, taken, dest, false);
}

size_t TLineRecoder::TakeUpTo(const char* piece, size_t& count, char* dest, bool toRule) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(piece);
  size_t written = 0;
  size_t p = 0;
  if (held_ > 0) {
    // The held bytes and the first of these decide the sequences that the held bytes start.
    unsigned char joined[HeldLimit + LookaheadBytes];
    std::memcpy(joined, heldBytes_, held_);
    size_t added = count < LookaheadBytes ? count : LookaheadBytes;
    if (toRule) {
      // The held bytes hold no rule byte; the first bytes of these may.
      const size_t r = Steps->ordinaryRunLength(piece, static_cast<uint32_t>(added));
      if (r < added) {
        count = added = r;
        toRule = false;
      }
    }
    std::memcpy(joined + held_, bytes, added);
    size_t q = 0;
    size_t length = held_ + added;
    written = Recode(joined, length, q, false, false, dest);
    if (failed_) return 0;
    if (q < held_) {  // the piece was too short to decide them: all of it is held too
      held_ = held_ + added - q;
      std::memmove(heldBytes_, joined + q, held_);
      return written;
    }
    p = q - held_;
    held_ = 0;
  }
  written += Recode(bytes, count, p, false, toRule, dest != nullptr ? dest + written : nullptr);
  if (failed_) return 0;
  held_ = count - p;
  std::memcpy(heldBytes_, bytes + p, held_);
  return written;
}

size_t TLineRecoder::Finish(char* dest) {
  if (failed_) return 0;
  size_t p = 0;
  size_t length = held_;
  const size_t written = Recode(heldBytes_, length, p, true, false, dest);
  held_ = 0;
  return failed_ ? 0 : written;
}

size_t RecodeInto(const char* bytes, size_t count, char* dest, const unsigned char* table,
                  bool references, uint64_t* replaced, TXmlReader* reader, TMisplaced* misplaced,
                  uint32_t* firstReplaced) {
  TLineRecoder recoder(table, references);
  recoder.SetReader(reader);
  recoder.Start();
  size_t p = 0;
  size_t length = count;
  const size_t written =
      recoder.Recode(reinterpret_cast<const unsigned char*>(bytes), length, p, true, false, dest);
  if (recoder.Failed()) {
    recoder.Revert();
    return RecodeFailed;
  }
  if (replaced != nullptr) *replaced += recoder.Replaced();
  if (firstReplaced != nullptr && recoder.Replaced() != 0) *firstReplaced = recoder.FirstReplaced();
  if (misplaced != nullptr && recoder.Misplaced().count != 0) {
    if (misplaced->count == 0) {
      misplaced->first = recoder.Misplaced().first;
      misplaced->firstCode = recoder.Misplaced().firstCode;
    }
    misplaced->count += recoder.Misplaced().count;
  }
  return written;
}

namespace {

// The reader in RecodePlainLines: it reads up to each character that the step leaves,
// and at the end to where the lines taken end.
struct TPlainReading {
  TXmlReader* reader;
  size_t read = 0;
  // Where the reader was last before the line that it has read into, and the reader there.
  size_t lineFrom = 0;
  TXmlReader atLine;

  explicit TPlainReading(TXmlReader* r) : reader(r), atLine(*r) {}
  void ReadTo(const unsigned char* from, size_t to) {
    reader->Scan(from + read, to - read);
    read = to;
  }
  // Before reading into the line that starts at lineStart.
  void Keep(size_t lineStart) {
    if (read > lineStart) return;
    atLine = *reader;
    lineFrom = read;
  }
  // The reader where the lines taken end, at lineEnd.
  void End(const unsigned char* from, size_t lineEnd) {
    if (read > lineEnd) {  // into a line not taken: from before it again
      *reader = atLine;
      read = lineFrom;
    }
    ReadTo(from, lineEnd);
  }
};

// Written at the step's place, at most 2 * p bytes in, for a sequence of two bytes at least:
// it ends within the room for 2 * count bytes and the slack.
static_assert(LongestReference <= 2 * 2 + RecodeSlack, "a reference in the plain lines' room");

// The reference for the sequence at from[p], where --xml writes one by itself in text or a
// value: a character without a form that no sequence after it changes. Gives its length
// in dest and moves p past it, or gives 0.
size_t PlainReference(const unsigned char* from, size_t count, size_t& p, const TUnitMap& map,
                      TPlainReading& reading, char* dest) {
  char16_t units[2];
  size_t unitCount = 0;
  size_t q = p;
  if (!DecodeSequence(from, count, q, units, unitCount)) return 0;
  uint32_t code = units[0];
  if (unitCount == 2) {
    code = CodePoint(units[0], units[1]);
  } else if (map.Exact(units[0]) || !Referable(units[0]) || units[0] == Breve ||
             units[0] == Diaeresis) {
    return 0;  // one with a form, a pair's half, or a mark that a letter before it may take
  }
  reading.ReadTo(from, p);
  reading.reader->Ordinary(from + p, 1);  // settles a token that a byte above 0x7F breaks
  if (!ReferenceStands(reading.reader->Place())) return 0;
  p = q;
  return WriteReference(code, dest);
}

}  // namespace

void RecodePlainLines(const char* bytes, size_t count, char* dest, const unsigned char* table,
                      TLineEnds& lines, TPlainReplaced* replaced, TXmlReader* reader) {
  const unsigned char* const from = reinterpret_cast<const unsigned char*>(bytes);
  const TUnitMap& map = UnitMap(reader != nullptr);
  size_t p = 0;
  size_t n = 0;
  lines = {};
  if (reader != nullptr) {
    TPlainReading reading(reader);
    for (;;) {
      Steps->recodeRun(from, count, p, dest, n, table, map.exact, &lines);
      if (p == count || from[p] < 0x80) break;
      reading.Keep(lines.bytesAfter);
      // Written where it goes, the step's room and its slack holding it; kept within twice
      // the bytes taken, as the step's room is.
      size_t q = p;
      const size_t length = PlainReference(from, count, q, map, reading, dest + n);
      if (length == 0 || n + length > 2 * q) break;
      n += length;
      p = q;
    }
    reading.End(from, lines.bytesAfter);
    return;
  }
  const bool firstWanted = replaced != nullptr && replaced->firstWanted;
  if (replaced != nullptr) {
    *replaced = {};
    replaced->firstWanted = firstWanted;
  }
  // Replaced in the line not yet ended, the lines taken before it, and the first's code.
  uint64_t pending = 0;
  uint64_t pendingLine = 0;
  uint32_t pendingFirst = 0;
  const auto add = [replaced](uint64_t more, uint64_t linesBefore, uint32_t first) {
    if (replaced->count == 0) {
      replaced->linesBefore = linesBefore;
      replaced->first = first;
    }
    replaced->count += more;
  };
  for (;;) {
    // The steps count without a form: the first, whose code point is wanted, is left to
    // the one-sequence step below, and the steps substitute only once it has been taken.
    lines.substitute =
        replaced != nullptr && (!firstWanted || replaced->count != 0 || pending != 0);
    const uint64_t linesBefore = lines.count;
    lines.replaced = 0;
    lines.replacedPending = 0;
    Steps->recodeRun(from, count, p, dest, n, table, map.exact, &lines);
    // Those replaced here before come first: their line is the first that the step ended.
    if (lines.count != linesBefore && pending != 0) {
      add(pending, pendingLine, pendingFirst);
      pending = 0;
    }
    if (lines.replaced != 0) add(lines.replaced, lines.replacedLinesBefore, 0);
    if (lines.replacedPending != 0) {
      if (pending == 0) pendingLine = lines.count;
      pending += lines.replacedPending;
    }
    if (p == count || replaced == nullptr || from[p] < 0x80) return;
    // The sequence is taken as the one-sequence step takes it without references where it
    // decides it by itself alone: not where it fails the line, and not for a surrogate,
    // which the sequence after it may pair.
    char16_t units[2];
    size_t unitCount = 0;
    size_t q = p;
    if (!DecodeSequence(from, count, q, units, unitCount)) return;
    if (unitCount == 1 && (IsHighSurrogate(units[0]) || IsLowSurrogate(units[0]))) return;
    const bool substitute = unitCount == 2 || !map.Exact(units[0]);
    if (substitute && pending++ == 0) {
      pendingLine = lines.count;
      pendingFirst = unitCount == 2 ? CodePoint(units[0], units[1]) : units[0];
    }
    for (size_t k = 0; k < unitCount; ++k) dest[n++] = static_cast<char>(table[units[k]]);
    p = q;
  }
}
