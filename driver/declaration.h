// vandrel: making line 1's XML declaration name the encoding the output is written in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.h"

// What the start of line 1 shows of an input that is not UTF-8.
enum TNotUtf8Kind : uint8_t {
  nuNone,         // nothing: the input is converted
  nuUtf32LeMark,  // the byte-order mark of UTF-32LE, FF FE 00 00
  nuUtf32BeMark,  // the byte-order mark of UTF-32BE, 00 00 FE FF
  nuUtf16LeMark,  // the byte-order mark of UTF-16LE, FF FE
  nuUtf16BeMark,  // the byte-order mark of UTF-16BE, FE FF
  nuNulByte,      // a byte 0 in line 1, as UTF-16 and UTF-32 without a mark have
  nuDeclared,     // an XML declaration that names another encoding
};

struct TNotUtf8Sign {
  TNotUtf8Kind kind = nuNone;
  std::string_view encoding;  // nuDeclared: the encoding named, a part of the line given
};

// Looks at line, the start of line 1 as read (a UTF-8 byte-order mark included), for a sign
// that the input is not UTF-8: the byte-order mark of UTF-16 or UTF-32, a byte 0, or an
// XML declaration opening the line (after a UTF-8 mark) whose encoding is neither UTF-8, in
// a spelling the rewrite knows, nor US-ASCII (or ASCII), in any letter case. A declaration
// whose encoding cannot be read on line tells nothing.
TNotUtf8Sign FindNotUtf8Sign(std::string_view line);

// Rewrites line, the recoded first line. When it opens with an XML declaration ("<?xml"
// and a blank) whose "?>" is on the line, only that declaration changes: the searched
// declaration inside it becomes the replacement; else an encoding of UTF-8 in another
// spelling (any letter case, with or without the hyphen, either quote, blanks around '=')
// gets the value windows-1251; else a declaration that names no encoding, which means
// UTF-8, gets the attribute after its version. The text after the declaration never
// changes. A line that does not open with a declaration has the first exact occurrence of
// the searched declaration, anywhere in it, replaced.
void RewriteDeclaration(AnsiText& line, const AnsiText& declarationText);

// Line 1 without the UTF-8 byte-order mark it opens with, if any.
std::string_view WithoutByteOrderMark(std::string_view line);
// The first bytes of a line that tell whether it opens with an XML declaration.
constexpr size_t DeclarationOpeningSize = 6;
// True when line opens with an XML declaration's "<?xml" and a blank.
bool OpensWithDeclaration(std::string_view line);
// With --xml, a declaration that line 1 opens and does not close takes in the lines after
// it up to the one that closes it, where the texts of those lines, as read, hold no more
// than this many bytes together; otherwise it is no declaration over lines.
constexpr size_t DeclarationLinesBound = 4096;
// True when text opens with an XML declaration that its "?>" closes.
bool ClosesDeclaration(std::string_view text);
// True when line, line 1's text, opens an XML declaration that does not close on it: "<?xml"
// and a blank with no "?>" after them, or "<?xml" alone, its line end being the blank.
bool OpensDeclarationOverLines(std::string_view line);
// True when line opens a declaration over lines and holds no declarationText either:
// RewriteDeclaration leaves such a line as it is.
bool LeavesDeclarationOpen(std::string_view line, const AnsiText& declarationText);

// The change that RewriteDeclaration makes to a line: the length bytes from at replaced by
// with (length 0: with inserted before at). No change when with is empty.
struct TDeclarationEdit {
  uint64_t at = 0;
  uint64_t length = 0;
  std::string_view with;
};

// The grammar of a declaration's pseudo-attributes, for the refusal and the rewrite alike:
// after "<?xml", each is blanks, a name, blanks, '=', blanks and a value in quotes (to the
// next quote of its kind), and blanks may close the text. Read in pieces of any size.
class TPseudoAttributeReader {
 public:
  enum TStep : uint8_t {
    psMore,        // every byte read, and no attribute ended among them
    psAttribute,   // an attribute ended: Name() and its value tell it
    psUnreadable,  // the bytes can be no attribute: nothing more is read
  };
  // Reads on from the count bytes, the first at position at of the line, up to the end of
  // the next attribute; taken says how many bytes it read.
  TStep Read(const char* bytes, size_t count, uint64_t at, size_t& taken);
  // The attribute last ended: its name (empty where it is longer than any the grammar
  // knows), where its value begins in the line, its size, and its first bytes (all of it,
  // where it has no more than ValueHeadSize).
  static constexpr size_t ValueHeadSize = 6;
  std::string_view Name() const;
  uint64_t ValueStart() const { return valueStart_; }
  uint64_t ValueSize() const { return valueSize_; }
  std::string_view ValueHead() const;
  // True where nothing but blanks followed the last attribute, or the text's start.
  bool BetweenAttributes() const { return part_ == rpBlanks; }

 private:
  enum TPart : uint8_t { rpBlanks, rpName, rpBeforeEq, rpAfterEq, rpValue, rpUnreadable };
  TStep Unreadable(size_t& taken, size_t count);

  TPart part_ = rpBlanks;
  char name_[12] = {};
  size_t nameSize_ = 0;  // past sizeof name_: a name longer than any known
  char value_[ValueHeadSize] = {};
  uint64_t valueSize_ = 0;
  uint64_t valueStart_ = 0;
  char quote_ = 0;
};

// Finds RewriteDeclaration's change to a line in one pass over its bytes, given in pieces
// of any size, holding only a few of them: a line 1 of any length takes linear time and
// bounded memory.
class TDeclarationScan {
 public:
  // searched is kept by reference; no prefix of it occurs again inside it.
  explicit TDeclarationScan(const AnsiText& searched);
  // The next count bytes of the line.
  void Put(const char* bytes, size_t count);
  // The line has ended: its change.
  TDeclarationEdit Finish();
  // True once no further byte can change what Finish or LeftOpen gives: the declaration has
  // closed, or the searched text has been found in a line that opens with none.
  bool Decided() const {
    return closing_ != UINT64_MAX || (found_ != UINT64_MAX && part_ == dpNoDeclaration);
  }
  // After Finish: the line opened with a declaration and no "?>" closed it.
  bool LeftOpen() const { return part_ != dpNoDeclaration && closing_ == UINT64_MAX; }

 private:
  enum TPart : uint8_t {
    dpOpening,        // the first bytes: "<?xml" and a blank, or no declaration
    dpReading,        // the pseudo-attributes, by reader_
    dpSettled,        // what the loose rewrite does is known: looseEdit_
    dpNoDeclaration,  // the line does not open with a declaration
  };
  void FindSearched(const char* bytes, size_t count);
  void FindClosing(const char* bytes, size_t count);
  void Read(const char* bytes, size_t count, uint64_t at);
  void Attribute();
  void Settle(TDeclarationEdit edit);

  const AnsiText& searched_;
  uint64_t position_ = 0;  // of the first byte of the piece being put
  // The first occurrence of the searched text, and the bytes before the piece that may
  // begin one.
  uint64_t found_ = UINT64_MAX;
  char tail_[32] = {};
  size_t tailSize_ = 0;
  // Where the declaration's "?>" stands, and whether the byte before the piece was a '?'.
  uint64_t closing_ = UINT64_MAX;
  bool question_ = false;
  TPart part_ = dpOpening;
  TPseudoAttributeReader reader_;
  bool haveVersion_ = false;
  uint64_t afterVersion_ = 0;  // the position after the version value's closing quote
  TDeclarationEdit looseEdit_;
};

// The first bytes of line 1 that tell whether it opens with markup.
constexpr size_t MarkupOpeningSize = 2;
// True when line, line 1 as written (its first MarkupOpeningSize bytes suffice), opens with
// markup: '<' followed by an ASCII letter, '_', ':', '!' or a byte above 0x7F. An XML
// declaration, as any processing instruction, opens with "<?" and is no such markup. Such
// an output is read as XML, and without a declaration as UTF-8.
bool OpensWithUndeclaredMarkup(std::string_view line);
