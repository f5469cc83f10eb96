// vandrel: lines from UTF-8 to Windows-1251, in one pass over their bytes.
//
// Malformed UTF-8 is not a failure: the whole line comes out empty, with no message and
// no replacement character. Each unit is narrowed by the table of the host's own
// conversion (recode/unit_map.h); the tests hold every way here to a plain model of the
// decoding and narrowing (tests/reference_model.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/text.h"
#include "recode/unit_map.h"
#include "recode/xml_reader.h"
#include "steps/steps.h"

// What becomes of a character that Windows-1251 has no form of its own for (recode/unit_map.h).
// By default, Windows' substitute, counted. With references, as XML reads it back: a decimal
// character reference "&#N;" (a surrogate pair one reference of its code point), and a
// decomposed letter whose composed form the code page has, composed; a unit that XML cannot
// reference (a lone surrogate, U+FFFE, U+FFFF) keeps the substitute and is counted.
// Each count goes to replaced, where it is not null, added to what it holds.

// The most bytes that count bytes of UTF-8 give: with references, 10 a byte (a two-byte
// character in CDATA as "]]>&#2047;<![CDATA["), else one.
constexpr size_t MostRecodedBytes(size_t count, bool references) {
  return references ? 10 * count : count;
}

// What RecodeInto gives for a line that does not decode.
constexpr size_t RecodeFailed = SIZE_MAX;

// Every destination of the one pass has this many bytes past the room it needs, which the
// recoding may fill with anything.
constexpr size_t RecodeSlack = StepByteSlack;

// Recodes the count bytes of a whole line into dest, which has room for
// MostRecodedBytes(count, references) bytes (and RecodeSlack), each unit narrowed by table
// (one byte for each of the 65,536 units). Gives the bytes written, never more than that room, or
// RecodeFailed when the line does not decode (nothing counted).
// With reader (--xml), where each character stands decides what becomes of it (ReferenceStands
// in recode/xml_reader.h); one that no reference can stand for is given its substitute and
// counted in misplaced. The reader reads the line's bytes; a line that does not decode leaves
// it as it was. Where firstReplaced is not null, it receives the code point of the line's
// first character counted in replaced (a lone surrogate's own), when there is one.
struct TMisplaced {
  uint64_t count = 0;
  TXmlPlace first = xpText;  // where the first stood
  uint32_t firstCode = 0;    // and its code point
};
size_t RecodeInto(const char* bytes, size_t count, char* dest, const unsigned char* table,
                  bool references = false, uint64_t* replaced = nullptr,
                  TXmlReader* reader = nullptr, TMisplaced* misplaced = nullptr,
                  uint32_t* firstReplaced = nullptr);

// The characters replaced in the lines that RecodePlainLines took.
struct TPlainReplaced {
  uint64_t count = 0;
  uint64_t linesBefore = 0;  // the lines taken before the first that holds one
  uint32_t first = 0;        // the code point of the first, where wanted
  // Set by the caller: the first's code point is wanted. The steps then leave characters
  // without a form of their own to the one-sequence step until it has taken one.
  bool firstWanted = true;
};

// Recodes the lines at the start of the count bytes that need nothing but the plain rules,
// many lines in one step, into dest, which has room for 2 * count bytes (and RecodeSlack):
// every sequence one that the step takes (a character with a form of its own), every line
// ended by LF or CR LF and written with CR LF. Stops before the first line that needs more
// (any other rule's byte, a sequence the one-sequence step must decide) or is cut by the
// end; lines tells what it took, the bytes of those lines alone, and each is what
// RecodeInto makes of its text followed by CR LF. With replaced (the way without
// references), a line also goes whole where the one-sequence step decides a sequence by
// itself alone (a character without a form of its own, given its substitute and counted;
// a form the step leaves), and replaced tells what was counted in the lines taken.
// RecodePlainLines keeps replaced->firstWanted as the caller set it.
// With reader (--xml, and no replaced), a line also goes whole where its characters without a
// form of their own stand where a reference can (ReferenceStands) and each is written as its
// reference by itself (not a surrogate, a combining mark, or one that no reference can stand
// for), so long as the bytes written stay within twice the bytes taken; the reader reads the
// lines taken, and ends where they end.
void RecodePlainLines(const char* bytes, size_t count, char* dest, const unsigned char* table,
                      TLineEnds& lines, TPlainReplaced* replaced = nullptr,
                      TXmlReader* reader = nullptr);

// The same for a line that comes in pieces, split anywhere: the pieces recoded in turn give
// the bytes of the whole line recoded at once. A sequence cut by the end of a piece is held
// until the next piece, or the line's end, decides it.
class TLineRecoder {
 public:
  // The most bytes held from one piece for the next: a high surrogate in three bytes and the
  // start of the sequence after it, which decides whether they make a pair.
  static constexpr size_t HeldLimit = 6;
  // The room that Finish needs.
  static constexpr size_t FinishRoom = MostRecodedBytes(HeldLimit, true) + RecodeSlack;

  explicit TLineRecoder(const unsigned char* table, bool references = false)
      : table_(table), references_(references), map_(&UnitMap(references)) {}
  // Reads the lines' places with reader (--xml), which goes on from line to line.
  void SetReader(TXmlReader* reader) { reader_ = reader; }
  TXmlReader* Reader() const { return reader_; }
  // Begins a line.
  void Start() {
    held_ = 0;
    failed_ = false;
    replaced_ = 0;
    firstReplaced_ = 0;
    misplaced_ = {};
    if (reader_ != nullptr) atStart_ = *reader_;
  }
  // Begins the same line again, the reader where it was at the line's start.
  void StartAgain() {
    if (reader_ != nullptr) *reader_ = atStart_;
    Start();
  }
  // The line did not decode: the reader is left where it was at the line's start.
  void Revert() {
    if (reader_ != nullptr) *reader_ = atStart_;
  }
  const TMisplaced& Misplaced() const { return misplaced_; }
  // The room that Take needs for count bytes.
  size_t RoomFor(size_t count) const {
    return MostRecodedBytes(count + HeldLimit, references_) + RecodeSlack;
  }
  // The most bytes that Take may be given for room bytes of room (0 when too little).
  size_t PieceFor(size_t room) const;
  // Recodes the next count bytes of the line into dest, which has RoomFor(count) bytes, and
  // gives how many it wrote; with dest null, only checks and counts them. Once the line has
  // failed to decode, writes nothing more.
  size_t Take(const char* bytes, size_t count, char* dest);
  // The same for the bytes of the line's next run, in one pass: takes the count bytes only up
  // to the first of LineRuleBytes among them (steps/steps.h), which the line rules decide,
  // and gives in taken how many it took. A sequence that the rule byte cuts is held, as at
  // the end of a piece: the byte may be a CR that the rules drop. Once the line has failed
  // to decode, only finds the rule byte. With references, finds it first.
  size_t TakeRun(const char* bytes, size_t count, char* dest, size_t& taken);
  // The line has ended: recodes the bytes still held into dest (FinishRoom bytes).
  size_t Finish(char* dest);
  // True once the line has failed to decode; what was written for it is then worthless.
  bool Failed() const { return failed_; }
  // The characters of the line so far that had no form of their own and were not written
  // as references.
  uint64_t Replaced() const { return replaced_; }
  // The code point of the first of them; 0 while there is none.
  uint32_t FirstReplaced() const { return firstReplaced_; }
  const unsigned char* Table() const { return table_; }
  bool References() const { return references_; }

 private:
  static constexpr size_t ScratchBytes = 4096;

  // Recodes from bytes[p] on into dest (or only checks, with dest null); gives the bytes
  // written. With lineEnds false, a sequence that may take bytes after these is left. With
  // toRule, length is cut back to the first of LineRuleBytes from p on, where one comes
  // first; the line then goes on after them.
  size_t Recode(const unsigned char* bytes, size_t& length, size_t& p, bool lineEnds, bool toRule,
                char* dest);
  size_t RecodeTo(const unsigned char* bytes, size_t& length, size_t& p, bool lineEnds, bool toRule,
                  char* dest);
  size_t RecodeRun(const unsigned char* bytes, size_t& length, size_t& p, bool lineEnds,
                   bool toRule, char* dest);
  size_t TakeUpTo(const char* piece, size_t& count, char* dest, bool toRule);
  // The decoder's one-sequence step, and what becomes of its character. False when the
  // bytes are malformed there.
  bool TakeSequence(const unsigned char* bytes, size_t length, size_t& p, char* dest,
                    size_t& written);
  size_t WriteCdataReference(uint32_t code, char* dest) const;
  void CountSubstitute(uint32_t code);
  void CountReplaced(uint32_t code) {
    if (replaced_++ == 0) firstReplaced_ = code;
  }

  friend size_t RecodeInto(const char*, size_t, char*, const unsigned char*, bool, uint64_t*,
                           TXmlReader*, TMisplaced*, uint32_t*);

  const unsigned char* table_;
  bool references_;
  const TUnitMap* map_;
  unsigned char heldBytes_[HeldLimit];
  size_t held_ = 0;
  bool failed_ = false;
  uint64_t replaced_ = 0;
  uint32_t firstReplaced_ = 0;
  TXmlReader* reader_ = nullptr;
  TXmlReader atStart_;
  TXmlPlace place_ = xpText;
  size_t read_ = 0;  // where the reader has read to in the bytes being recoded
  TMisplaced misplaced_;
};
