// vandrel: the conversion's lines streamed through the channels' buffers.
//
// The same bytes, exit statuses and failures as reading each line whole, recoding it with
// RecodeInto and writing it: a line that lies whole in the input buffer is recoded straight
// into the output buffer; any other line is recoded as it streams past and written once it
// is known to decode. Its recoded bytes are held until then; from a disk file, a line too
// long to hold goes straight to an output that can be cut back (a regular file), which is
// cut back to the line's start should it prove not to decode; to any other output it is
// only checked as it streams past and then read again from its start and recoded on its
// way out. No line needs more memory than the buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/text.h"
#include "driver/declaration.h"
#include "recode/recode.h"
#include "textio/text_channel.h"

// The lines converted so far, those among them that held text and came out empty, and the
// characters written without a form of their own (recode/recode.h).
struct TLineTally {
  uint64_t lineNumber = 0;         // of the line last recoded, from 1
  uint64_t linesEmptied = 0;       // lines that held text and came out empty
  uint64_t firstEmptied = 0;       // the number of the first of them
  uint64_t replaced = 0;           // characters replaced
  uint64_t firstReplaced = 0;      // the number of the first line that holds one
  uint32_t firstReplacedCode = 0;  // the first's code point
  // With --xml, characters replaced where no reference can stand, the line of the first,
  // where it stood and its code point.
  uint64_t misplaced = 0;
  uint64_t firstMisplaced = 0;
  TXmlPlace misplacedPlace = xpText;
  uint32_t firstMisplacedCode = 0;
  // Counts those of the line last counted.
  void CountMisplaced(const TMisplaced& line) {
    if (line.count == 0) return;
    if (misplaced == 0) {
      firstMisplaced = lineNumber;
      misplacedPlace = line.first;
      firstMisplacedCode = line.firstCode;
    }
    misplaced += line.count;
  }
  // Counts lines that came out whole: replacedInLines characters replaced among them, the
  // first, of code point firstCode, in the line after linesBefore of them.
  void CountWhole(uint64_t lines, uint64_t replacedInLines = 0, uint64_t linesBefore = 0,
                  uint32_t firstCode = 0) {
    if (replacedInLines != 0 && replaced == 0) {
      firstReplaced = lineNumber + linesBefore + 1;
      firstReplacedCode = firstCode;
    }
    replaced += replacedInLines;
    lineNumber += lines;
  }
  // Counts the next line: emptied when it held text and came out empty; replaced, the
  // characters it had replaced, the first of code point firstCode.
  void Count(bool emptied, uint64_t replacedInLine = 0, uint32_t firstCode = 0) {
    ++lineNumber;
    if (emptied && linesEmptied++ == 0) firstEmptied = lineNumber;
    if (replacedInLine != 0 && replaced == 0) {
      firstReplaced = lineNumber;
      firstReplacedCode = firstCode;
    }
    replaced += replacedInLine;
  }
};

// The most of a line that the streamed conversion holds: line 1 is held whole up to this
// size (for the rules of its mark and declaration) and streamed when longer; from a disk
// file, a line whose recoded bytes pass it is no longer held but written at once, or read
// again. A line of XML is far shorter; more only costs a long line's start fresh pages and
// copies.
constexpr size_t DefaultHeldLineBytes = 256 * 1024;
// Sets that size, so that the tests can take the ways of long lines with short lines.
void SetHeldLineBytes(size_t bytes);
size_t HeldLineBytes();

// A keyed hash, its key made once a run, fed in pieces of any size.
class TKeyedHash {
 public:
  void Start();
  void Add(const char* bytes, size_t count);
  uint64_t Finish();

 private:
  void Round();
  void Compress(uint64_t word);
  uint64_t v_[4] = {};
  uint64_t tail_ = 0;
  size_t tailSize_ = 0;
  uint64_t length_ = 0;
};

class TLineStream {
 public:
  // A line's recoded bytes are held while it is read, in blocks that grow with the line:
  // the first of this size, each next one twice the last, up to HeldBlockSize. A line
  // that is not whole in the buffer (a last line without LF, a stray CR) takes no more
  // than it needs.
  static constexpr size_t FirstHeldBlockSize = 4096;
  static constexpr size_t HeldBlockSize = 2 * 1024 * 1024;
  // A line read again is checked block by block against a keyed hash of its first read,
  // each block before any of its bytes are written: its text bytes, CRs dropped, in blocks
  // of this size.
  static constexpr size_t CheckedBlockSize = 64 * 1024;

  // Streams from input to output, both open, narrowing by table, with references or not
  // (recode/recode.h); counts the lines in tally.
  TLineStream(TTextChannel& input, TTextChannel& output, const unsigned char* table,
              bool references, TLineTally& tally);
  ~TLineStream();

  // Converts line 1 when its text is longer than the driver holds: head is its text so far,
  // markSize bytes of a byte-order mark at its front to be dropped, and
  // the rest of the line is still to be read. The declaration is rewritten as
  // RewriteDeclaration would rewrite the whole line; with references, a line that opens
  // with none gets AddedDeclaration before it. Takes head's storage, leaving it empty.
  // Gives the line's first MarkupOpeningSize bytes as written (fewer when it is shorter).
  AnsiText ConvertLongFirstLine(AnsiText& head, size_t markSize, const AnsiText& declarationText);
  // Converts a line other than line 1 whose text is longer than the driver holds: head is
  // its text so far, the line starting at offset start of the input, and the rest of it is
  // still to be read. Takes head's storage, leaving it empty.
  void ConvertLongLine(AnsiText& head, uint64_t start);
  // After ConvertLongFirstLine: line 1, as written, opened a declaration that it did not
  // close.
  bool DeclarationLeftOpen() const { return declarationLeftOpen_; }
  // The reader of where characters stand, with references; else null.
  TXmlReader* Reader() { return recoder_.Reader(); }
  // Converts every line from here to the end of the input.
  void ConvertRemainingLines();

 private:
  enum TRereadable : uint8_t { rrUnknown, rrYes, rrNo };

  // What ConvertPlainLines took: no line, some lines up to one that goes line by line, or
  // every whole line at hand.
  enum TPlainLines : uint8_t { plNone, plStopped, plAll };
  TPlainLines ConvertPlainLines();
  // The line starts at offset start of the input.
  void ConvertStreamedLine(AnsiText* head, size_t markSize, uint64_t start);
  size_t Take(const char* bytes, size_t count);
  size_t TakeText(const char* bytes, size_t count);
  static size_t HeldBlockBytes(size_t k);  // the size of held block k, from 0
  bool ScanWants() const;
  void ScanRecoded(const char* bytes, size_t count);
  void HashFirstRead(const char* bytes, size_t count);
  bool TakeAgain(const char* bytes, size_t count, bool last);
  bool CanReadAgain();
  bool GoStraightOut();
  void CutBackLine();
  void ReadAgain(uint64_t start, uint64_t end, size_t skip);
  size_t EmitRecoded(const char* bytes, size_t count);
  void Emit(const char* bytes, size_t count);
  void EmitEdited(const char* bytes, size_t count);

  // Where the recoded bytes of a line go: to the output, or, for line 1, to the output
  // with its declaration's change made.
  enum TSink : uint8_t { skOutput, skEdited };

  TTextChannel& input_;
  TTextChannel& output_;
  TLineRecoder recoder_;
  TXmlReader reader_;
  TLineTally& tally_;
  // Whether the host can read the input again (a disk file), so that a long line need
  // not be held; asked of the host when a line first needs more than one block.
  TRereadable rereadable_ = rrUnknown;
  // The line being streamed: its text bytes so far, and whether its recoded bytes are held.
  uint64_t textBytes_ = 0;
  bool holding_ = true;
  // Whether the line's recoded bytes go straight out, no longer held; then the bytes
  // written out before it, and the output's watch as it was before it.
  bool straight_ = false;
  uint64_t lineStart_ = 0;
  uint8_t watchAtStart_ = 0;
  std::vector<std::unique_ptr<char[]>> heldBlocks_;
  std::vector<size_t> heldUsed_;  // the bytes used in each held block
  size_t heldTotal_ = 0;
  std::unique_ptr<char[]> readAgain_;
  size_t readAgainSize_ = 0;
  // Where the input can be read again: the hash of each block of the streamed line's text
  // as first read, the block being hashed or gathered, and the blocks read again so far.
  std::vector<uint64_t> hashes_;
  TKeyedHash blockHash_;
  size_t blockFill_ = 0;
  size_t blocksChecked_ = 0;
  std::unique_ptr<char[]> againBlock_;
  const AnsiText* searched_ = nullptr;  // line 1's searched declaration, while line 1 passes
  TSink sink_ = skOutput;
  TDeclarationScan* scan_ = nullptr;  // line 1's, during its first pass
  TDeclarationEdit edit_;
  uint64_t emitted_ = 0;  // of line 1's recoded bytes, with edit_ made
  // Line 1's first bytes, which its change leaves as they are: how it opens as written.
  AnsiText opening_;
  bool declarationLeftOpen_ = false;
};
