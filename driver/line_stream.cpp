// vandrel: the streamed conversion of lines.
#include "driver/line_stream.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>

#include "driver/declaration.h"
#include "driver/messages.h"
#include "platform/platform.h"
#include "steps/steps.h"

namespace {

// The most bytes recoded at a time where they cannot go straight into the output buffer.
constexpr size_t ScratchBytes = 4096;
// The fewest bytes of plain lines recoded at a time where the output buffer has the room.
constexpr size_t PlainLinesLeast = 4096;

// The room at the output's cursor to recode into: up to where the buffer is written out,
// or least where that leaves less (bounded by the buffer). What goes past that point is
// moved to the buffer's front after the write, so the less of it the better.
size_t RoomToFill(const TTextChannel& output, size_t least) {
  const size_t toWrite =
      output.capacity > output.cursorIndex ? output.capacity - output.cursorIndex : 0;
  return std::min<size_t>(output.bufferSize - output.cursorIndex, std::max(toWrite, least));
}

// Writes count bytes to output, unless a write has failed already: a write after the gap
// that a failure leaves would make the output more than a prefix of the right one.
void WriteUnlessFailed(TTextChannel& output, const char* bytes, size_t count) {
  if (PendingIoError == 0 && count > 0) PutBytes(output, bytes, count);
}

// Fails the run with code and the program's own reason: what the stream found, or the state
// it left the output in (after the host's own words for hostFailure, with hostReasonToo).
[[noreturn]] void RaiseWithReason(int32_t code, std::string_view reason, bool hostReasonToo = false,
                                  const platform::TFailure& hostFailure = {}) {
  SetPendingIoError(code);
  EInOutError failure = MakeInOutError(hostFailure);
  failure.ownReason = reason;
  failure.hostReasonToo = hostReasonToo;
  throw failure;
}

size_t HeldLine = DefaultHeldLineBytes;

// Enough of line 1 to tell how it opens: with markup, or with a declaration.
constexpr size_t OpeningBytes = std::max(MarkupOpeningSize, DeclarationOpeningSize);

// The key of this run's hashes, unknown outside the process: whoever changes the input
// between its two reads cannot make a change that the hash does not see.
const uint64_t* RunKey() {
  static const struct TKey {
    uint64_t words[2];
    TKey() {
      uint64_t seed =
          static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      seed ^= reinterpret_cast<uintptr_t>(this);
      try {
        std::random_device device;
        for (uint64_t& word : words) word = (uint64_t{device()} << 32 | device()) ^ seed;
      } catch (...) {  // no source of the system's: the clock alone, still unknown outside
        words[0] = seed;
        words[1] = seed * 0x9E3779B97F4A7C15u;
      }
    }
  } key;
  return key.words;
}

uint64_t RotateLeft(uint64_t x, int n) {
  return x << n | x >> (64 - n);
}

}  // namespace

// SipHash-1-3, fed in pieces of any size.
void TKeyedHash::Start() {
  const uint64_t* key = RunKey();
  v_[0] = key[0] ^ 0x736F6D6570736575u;
  v_[1] = key[1] ^ 0x646F72616E646F6Du;
  v_[2] = key[0] ^ 0x6C7967656E657261u;
  v_[3] = key[1] ^ 0x7465646279746573u;
  tail_ = 0;
  tailSize_ = 0;
  length_ = 0;
}

void TKeyedHash::Round() {
  v_[0] += v_[1];
  v_[1] = RotateLeft(v_[1], 13) ^ v_[0];
  v_[0] = RotateLeft(v_[0], 32);
  v_[2] += v_[3];
  v_[3] = RotateLeft(v_[3], 16) ^ v_[2];
  v_[0] += v_[3];
  v_[3] = RotateLeft(v_[3], 21) ^ v_[0];
  v_[2] += v_[1];
  v_[1] = RotateLeft(v_[1], 17) ^ v_[2];
  v_[2] = RotateLeft(v_[2], 32);
}

void TKeyedHash::Compress(uint64_t word) {
  v_[3] ^= word;
  Round();
  v_[0] ^= word;
}

void TKeyedHash::Add(const char* bytes, size_t count) {
  length_ += count;
  for (; count > 0 && tailSize_ > 0; ++bytes, --count) {
    tail_ |= uint64_t{static_cast<unsigned char>(*bytes)} << (8 * tailSize_);
    if (++tailSize_ == 8) {
      Compress(tail_);
      tail_ = 0;
      tailSize_ = 0;
    }
  }
  for (; count >= 8; bytes += 8, count -= 8) {
    uint64_t word = 0;
    for (int k = 0; k < 8; ++k) word |= uint64_t{static_cast<unsigned char>(bytes[k])} << (8 * k);
    Compress(word);
  }
  for (; count > 0; ++bytes, --count)
    tail_ |= uint64_t{static_cast<unsigned char>(*bytes)} << (8 * tailSize_++);
}

uint64_t TKeyedHash::Finish() {
  Compress(tail_ | length_ << 56);
  v_[2] ^= 0xFF;
  for (int k = 0; k < 3; ++k) Round();
  return v_[0] ^ v_[1] ^ v_[2] ^ v_[3];
}

void SetHeldLineBytes(size_t bytes) {
  HeldLine = bytes > 0 ? bytes : 1;
}

size_t HeldLineBytes() {
  return HeldLine;
}

TLineStream::TLineStream(TTextChannel& input, TTextChannel& output, const unsigned char* table,
                         bool references, TLineTally& tally)
    : input_(input), output_(output), recoder_(table, references), tally_(tally) {
  if (references) recoder_.SetReader(&reader_);
}

TLineStream::~TLineStream() = default;

void TLineStream::ConvertRemainingLines() {
  // Lines that need nothing but the plain rules go many at a time, where the output is not
  // flushed line by line; any other line, one at a time below.
  const bool plain = !FlushesEachLine(output_);
  bool plainNext = plain;
  while (!InputEnded(input_)) {
    if (plainNext) {
      const TPlainLines taken = ConvertPlainLines();
      plainNext = taken == plAll;
      if (taken != plNone) continue;
    }
    plainNext = plain;
    const TWholeLine line = FindWholeLine(input_);
    // Room for the most that its text can give, and the line end after it; a line that may
    // grow past what the buffer holds is streamed.
    const bool references = recoder_.References();
    char* const place = line.whole
                            ? OutputRoom(output_, MostRecodedBytes(line.textLength, references) +
                                                      WrittenLineEnd.size() + RecodeSlack)
                            : nullptr;
    if (place == nullptr) {
      ConvertStreamedLine(nullptr, 0, input_.bufferOffset + input_.cursorIndex);
      continue;
    }
    uint64_t replaced = 0;
    uint32_t firstReplaced = 0;
    TMisplaced misplaced;
    size_t written =
        RecodeInto(input_.bufferData + input_.cursorIndex, line.textLength, place, recoder_.Table(),
                   references, &replaced, Reader(), &misplaced, &firstReplaced);
    const bool failed = written == RecodeFailed;
    if (failed) written = 0;
    tally_.Count(failed && line.textLength > 0, replaced, firstReplaced);
    tally_.CountMisplaced(misplaced);
    if (Reader() != nullptr) Reader()->Step(LF);
    TakeWholeLine(input_, line);
    RaiseIfIoError(input_);  // a 26 that the host would not confirm: the line is not written
    CommitLine(output_, written);
    RaiseIfIoError(output_);
  }
}

namespace {

// Where the last LF of the count bytes is, or count: eight bytes a step, as with --xml this
// is asked every few lines.
size_t LastLf(const char* bytes, size_t count) {
  size_t end = count;
  for (; end >= 8; end -= 8) {
    uint64_t word;
    std::memcpy(&word, bytes + end - 8, sizeof word);
    const uint64_t x = word ^ 0x0A0A0A0A0A0A0A0Au;
    // Not zero where the word holds an LF, and only there.
    if (((x - 0x0101010101010101u) & ~x & 0x8080808080808080u) != 0) break;
  }
  for (; end > 0; --end)
    if (bytes[end - 1] == static_cast<char>(LF)) return end - 1;
  return count;
}

}  // namespace

// Converts the whole lines at the cursor that need nothing but the plain rules, many in one
// step, straight from the input buffer into the output buffer.
TLineStream::TPlainLines TLineStream::ConvertPlainLines() {
  const char* const bytes = input_.bufferData + input_.cursorIndex;
  const size_t room = RoomToFill(output_, 2 * PlainLinesLeast + RecodeSlack);
  char* const place = room > RecodeSlack ? OutputRoom(output_, room) : nullptr;
  if (place == nullptr) return plNone;
  // Each byte gives at most one, and an LF two.
  size_t count = std::min<size_t>(input_.fillEnd - input_.cursorIndex, (room - RecodeSlack) / 2);
  // Up to the last line end there: a line cut short is the other way's.
  const size_t lastLf = LastLf(bytes, count);
  if (lastLf == count) return plNone;
  count = lastLf + 1;
  TLineEnds lines;
  TPlainReplaced replaced;
  replaced.firstWanted = tally_.replaced == 0;
  RecodePlainLines(bytes, count, place, recoder_.Table(), lines,
                   recoder_.References() ? nullptr : &replaced, Reader());
  if (lines.count == 0) return plNone;
  tally_.CountWhole(lines.count, replaced.count, replaced.linesBefore, replaced.first);
  TakeWholeLines(input_, static_cast<uint32_t>(lines.bytesAfter), lines.count);
  CommitBytes(output_, lines.destAfter);
  RaiseIfIoError(output_);
  return lines.bytesAfter == count ? plAll : plStopped;
}

AnsiText TLineStream::ConvertLongFirstLine(AnsiText& head, size_t markSize,
                                           const AnsiText& declarationText) {
  struct TPassing {
    const AnsiText*& slot;
    ~TPassing() { slot = nullptr; }
  } passing{searched_};
  searched_ = &declarationText;
  opening_.clear();
  ConvertStreamedLine(&head, markSize, 0);
  return opening_;
}

void TLineStream::ConvertLongLine(AnsiText& head, uint64_t start) {
  ConvertStreamedLine(&head, 0, start);
}

// A line that does not lie whole in the input buffer, or has a CR to drop, or has no room
// in the output buffer: recoded as it streams past, and written once it is known to decode.
void TLineStream::ConvertStreamedLine(AnsiText* head, size_t markSize, uint64_t start) {
  recoder_.Start();
  declarationLeftOpen_ = false;
  textBytes_ = 0;
  holding_ = true;
  straight_ = false;
  if (heldBlocks_.size() > 1) heldBlocks_.resize(1);  // one block is kept for the next line
  heldUsed_.assign(heldBlocks_.size(), 0);
  heldTotal_ = 0;
  hashes_.clear();
  blockFill_ = 0;
  if (CanReadAgain()) blockHash_.Start();
  // Line 1's declaration rewrite: its change is found in the first pass over the recoded
  // bytes, and made as they go out.
  std::optional<TDeclarationScan> scan;
  struct TScanning {
    TDeclarationScan*& slot;
    ~TScanning() { slot = nullptr; }
  } scanning{scan_};
  if (searched_ != nullptr) scan_ = &scan.emplace(*searched_);
  if (head != nullptr) {
    Take(head->data() + markSize, head->size() - markSize);
    AnsiText().swap(*head);
  }
  // Each run of the line's text is recoded in the one pass that finds its end.
  for (;;) {
    const TLineRun hand = LineBytesAtHand(input_);
    if (hand.lineEnded) break;
    const size_t taken = Take(hand.bytes, hand.count);
    if (TakeMeasuredRun(input_, static_cast<uint32_t>(taken)).lineEnded) break;
  }
  const uint64_t end = input_.bufferOffset + input_.cursorIndex;
  if (CanReadAgain() && blockFill_ > 0) hashes_.push_back(blockHash_.Finish());
  char last[TLineRecoder::FinishRoom];
  const size_t lastCount =
      recoder_.Finish(holding_ || straight_ || scan_ != nullptr ? last : nullptr);
  // Taken back before any failure is raised: a failed write leaves the output a prefix.
  if (recoder_.Failed() && straight_) CutBackLine();
  SkipLineEnd(input_);
  RaiseIfIoError(input_, output_);

  // A line that does not decode comes out empty: its line end alone (with references, line
  // 1 still gets its declaration).
  tally_.Count(recoder_.Failed() && textBytes_ > 0, recoder_.Failed() ? 0 : recoder_.Replaced(),
               recoder_.FirstReplaced());
  if (recoder_.Failed())
    recoder_.Revert();
  else
    tally_.CountMisplaced(recoder_.Misplaced());
  if (Reader() != nullptr) Reader()->Step(LF);
  if (recoder_.Failed()) opening_.clear();
  if (recoder_.Failed() && scan_ != nullptr && recoder_.References())
    WriteUnlessFailed(output_, AddedDeclaration.data(), AddedDeclaration.size());
  if (!recoder_.Failed()) {
    if (scan_ != nullptr && !straight_) {
      ScanRecoded(last, lastCount);
      edit_ = scan_->Finish();
      declarationLeftOpen_ = scan_->LeftOpen() && edit_.with.empty();
      // With references, a line that opens with no declaration gets one before its text,
      // and nothing else of it changes.
      if (recoder_.References() && !OpensWithDeclaration(opening_))
        edit_ = {0, 0, AddedDeclaration};
      emitted_ = 0;
      sink_ = edit_.with.empty() ? skOutput : skEdited;
    }
    if (holding_) {
      for (size_t k = 0; k < heldBlocks_.size(); ++k) Emit(heldBlocks_[k].get(), heldUsed_[k]);
      Emit(last, lastCount);
    } else if (straight_) {
      Emit(last, lastCount);
    } else if (PendingIoError == 0) {
      ReadAgain(start, end, markSize);
    }
  }
  sink_ = skOutput;
  if (PendingIoError == 0) WriteLineEnd(output_);
  RaiseIfIoError(input_, output_);
}

// Takes the streamed line's next text bytes: those of the count bytes before the first of
// LineRuleBytes among them. Gives how many it took.
size_t TLineStream::Take(const char* bytes, size_t count) {
  const bool hashing = CanReadAgain() && !straight_;
  const size_t taken = TakeText(bytes, count);
  textBytes_ += taken;
  if (hashing) HashFirstRead(bytes, taken);
  return taken;
}

// Recodes those bytes into the held blocks; from a disk file, once HeldLineBytes of its
// recoded bytes are held, sends them straight out or only checks them.
size_t TLineStream::TakeText(const char* bytes, size_t count) {
  if (straight_ && !recoder_.Failed()) return EmitRecoded(bytes, count);
  // Each piece leaves room for what it may grow to, the bytes the recoder holds and its
  // slack; a block with room for less than this is left for a new one.
  constexpr size_t LeastPiece = 64;
  size_t taken = 0;
  size_t took = 0;
  while (holding_ && count > 0 && !recoder_.Failed()) {
    if (heldTotal_ >= HeldLine && CanReadAgain()) {
      holding_ = false;
      if (GoStraightOut()) return taken + EmitRecoded(bytes, count);
      break;
    }
    if (heldBlocks_.empty() ||
        recoder_.PieceFor(HeldBlockBytes(heldBlocks_.size() - 1) - heldUsed_.back()) < LeastPiece) {
      std::unique_ptr<char[]> block(new char[HeldBlockBytes(heldBlocks_.size())]);
      heldUsed_.reserve(heldUsed_.size() + 1);
      heldBlocks_.push_back(std::move(block));
      heldUsed_.push_back(0);
    }
    const size_t piece = std::min(
        count, recoder_.PieceFor(HeldBlockBytes(heldBlocks_.size() - 1) - heldUsed_.back()));
    char* const place = heldBlocks_.back().get() + heldUsed_.back();
    const size_t written = recoder_.TakeRun(bytes, piece, place, took);
    if (scan_ != nullptr && !recoder_.Failed()) ScanRecoded(place, written);
    heldUsed_.back() += written;
    heldTotal_ += written;
    taken += took;
    if (took < piece) return taken;  // a rule byte
    bytes += piece;
    count -= piece;
  }
  // Line 1 is recoded for its scan alone, until the scan has decided.
  while (!holding_ && scan_ != nullptr && ScanWants() && count > 0 && !recoder_.Failed()) {
    char scratch[ScratchBytes];
    const size_t piece = std::min(count, recoder_.PieceFor(ScratchBytes));
    const size_t written = recoder_.TakeRun(bytes, piece, scratch, took);
    if (!recoder_.Failed()) ScanRecoded(scratch, written);
    taken += took;
    if (took < piece) return taken;
    bytes += piece;
    count -= piece;
  }
  recoder_.TakeRun(bytes, count, nullptr, took);
  return taken + took;
}

// Whether line 1's scan still takes recoded bytes: for its opening, or for its decision.
bool TLineStream::ScanWants() const {
  return opening_.size() < OpeningBytes || !scan_->Decided();
}

// Line 1's next recoded bytes, on the first pass: its opening, and its declaration's scan.
void TLineStream::ScanRecoded(const char* bytes, size_t count) {
  if (opening_.size() < OpeningBytes)
    opening_.append(bytes, std::min(count, OpeningBytes - opening_.size()));
  if (!scan_->Decided()) scan_->Put(bytes, count);
}

size_t TLineStream::HeldBlockBytes(size_t k) {
  constexpr size_t Doublings = 9;  // from the first block's size to the largest's
  static_assert(FirstHeldBlockSize << Doublings == HeldBlockSize, "the largest block");
  return FirstHeldBlockSize << std::min(k, Doublings);
}

// Hashes the next text bytes of the line's first read, block by block.
void TLineStream::HashFirstRead(const char* bytes, size_t count) {
  while (count > 0) {
    const size_t piece = std::min(count, CheckedBlockSize - blockFill_);
    blockHash_.Add(bytes, piece);
    blockFill_ += piece;
    bytes += piece;
    count -= piece;
    if (blockFill_ == CheckedBlockSize) {
      hashes_.push_back(blockHash_.Finish());
      blockHash_.Start();
      blockFill_ = 0;
    }
  }
}

// Gathers the next text bytes of the line's second read; each block, once whole (or at the
// line's end, with last), is recoded on its way out only when its hash is the first read's.
// False, with the code pending, when a block differs.
bool TLineStream::TakeAgain(const char* bytes, size_t count, bool last) {
  for (;;) {
    const size_t piece = std::min(count, CheckedBlockSize - blockFill_);
    if (piece > 0) std::memcpy(againBlock_.get() + blockFill_, bytes, piece);
    blockFill_ += piece;
    bytes += piece;
    count -= piece;
    if (blockFill_ < CheckedBlockSize && !(last && count == 0)) return true;
    if (blockFill_ > 0) {
      blockHash_.Start();
      blockHash_.Add(againBlock_.get(), blockFill_);
      if (blocksChecked_ >= hashes_.size() || blockHash_.Finish() != hashes_[blocksChecked_])
        RaiseWithReason(platform::ecSharingViolation, Reasons::Changed);
      ++blocksChecked_;
      EmitRecoded(againBlock_.get(), blockFill_);
      if (recoder_.Failed())  // it decoded the first time
        RaiseWithReason(platform::ecSharingViolation, Reasons::Changed);
      if (PendingIoError != 0) return false;
      blockFill_ = 0;
    }
    if (count == 0) return true;
  }
}

bool TLineStream::CanReadAgain() {
  if (rereadable_ == rrUnknown)
    rereadable_ = platform::Platform().CanReadAt(input_.osHandle) ? rrYes : rrNo;
  return rereadable_ == rrYes;
}

// Sends the streamed line's recoded bytes straight out from here, the held ones first, where
// the output can be cut back should the line prove not to decode, and line 1's change is
// known. False where the line is to be checked and read again instead.
bool TLineStream::GoStraightOut() {
  if (PendingIoError != 0 || !platform::Platform().CanCutBack(output_.osHandle)) return false;
  if (scan_ != nullptr) {
    // Line 1's change must be known: with references, a line that opens with no declaration
    // gets one, whatever follows; else the scan must have decided.
    if (opening_.size() < OpeningBytes) return false;
    const bool added = recoder_.References() && !OpensWithDeclaration(opening_);
    if (!added && !scan_->Decided()) return false;
  }
  // The line starts the output's next write: what was written before it is never cut.
  DrainOutput(output_);
  if (PendingIoError != 0) return false;
  lineStart_ = output_.bufferOffset;
  watchAtStart_ = output_.highByteWatch;
  straight_ = true;
  if (scan_ != nullptr) {
    edit_ = scan_->Finish();
    declarationLeftOpen_ = scan_->LeftOpen() && edit_.with.empty();
    if (recoder_.References() && !OpensWithDeclaration(opening_)) edit_ = {0, 0, AddedDeclaration};
    emitted_ = 0;
    sink_ = edit_.with.empty() ? skOutput : skEdited;
  }
  for (size_t k = 0; k < heldBlocks_.size(); ++k) Emit(heldBlocks_[k].get(), heldUsed_[k]);
  return true;
}

// Takes back what a line sent straight out wrote: its bytes still buffered are dropped and
// the output is cut back to where the line started, also after a failed write, part of
// whose block may have reached the file, so that the output stays a prefix of the whole.
// The size is read back: a file system may say yes to a cut and make none. A cut that
// fails or does not hold fails the run, its reason saying that the output's last line is
// incomplete; a failed write stays pending.
void TLineStream::CutBackLine() {
  output_.cursorIndex = 0;
  output_.highByteWatch = watchAtStart_;
  if (PendingIoError == 0 && output_.bufferOffset == lineStart_) return;
  platform::TPlatform& host = platform::Platform();
  uint64_t size = 0;
  platform::TFailure failure;
  if (!host.CutBackTo(output_.osHandle, lineStart_, failure) ||
      !host.SizeOf(output_.osHandle, size, failure)) {
    const int32_t code = KeepFailure(output_, failure);
    TakePendingIoError();  // the cut's failure is what the output is left by
    RaiseWithReason(code, Reasons::LastLineIncomplete, true, output_.failure);
  }
  if (size != lineStart_) {
    TakePendingIoError();
    RaiseWithReason(platform::ecGenFailure, Reasons::NotCutBack);
  }
  output_.bufferOffset = lineStart_;
}

// Reads the streamed line's bytes, from start to end in the file, a second time and recodes
// them on their way to the output; skip text bytes at the start are left out.
void TLineStream::ReadAgain(uint64_t start, uint64_t end, size_t skip) {
  if (readAgain_ == nullptr) {
    readAgainSize_ = input_.capacity;
    readAgain_.reset(new char[readAgainSize_]);
  }
  if (againBlock_ == nullptr) againBlock_.reset(new char[CheckedBlockSize]);
  char* const buffer = readAgain_.get();
  // The reader read the line on its first pass: it reads it again from the line's start,
  // and ends where it ended.
  const TXmlReader atEnd = Reader() != nullptr ? *Reader() : TXmlReader();
  recoder_.StartAgain();
  blockFill_ = 0;
  blocksChecked_ = 0;
  const TLineMode mode = static_cast<TLineMode>(input_.lineMode);
  for (uint64_t offset = start; offset < end;) {
    const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(end - offset, readAgainSize_));
    uint32_t got = 0;
    platform::TFailure failure;
    if (!platform::Platform().ReadAt(input_.osHandle, offset, buffer, ask, got, failure)) {
      SetPendingIoError(KeepFailure(input_, failure));
      return;
    }
    if (got == 0)  // cut short since it was read
      RaiseWithReason(platform::ecSharingViolation, Reasons::Changed);
    offset += got;
    // The bytes of the line hold no line end, so every CR among them is one that the line
    // rules dropped, or the lone CR that ended the line, its last byte, taken with the
    // refill that decided it. A line end or a 26 means they are no longer what was read (a
    // CR whose next byte is in the next read was text and is now a CR: the hash sees it).
    for (uint32_t i = 0;;) {
      const uint32_t run = Steps->ordinaryRunLength(buffer + i, got - i);
      const uint32_t skipped = static_cast<uint32_t>(std::min<size_t>(skip, run));
      skip -= skipped;
      if (!TakeAgain(buffer + i + skipped, run - skipped, false)) return;
      i += run;
      if (i == got) break;
      if (EndsLine(LineRuleAt(buffer, i, got, mode)))
        RaiseWithReason(platform::ecSharingViolation, Reasons::Changed);
      ++i;
    }
  }
  if (!TakeAgain(nullptr, 0, true)) return;
  if (blocksChecked_ != hashes_.size())
    RaiseWithReason(platform::ecSharingViolation, Reasons::Changed);
  char last[TLineRecoder::FinishRoom];
  const size_t lastCount = recoder_.Finish(last);
  // It decoded the first time.
  if (recoder_.Failed()) RaiseWithReason(platform::ecSharingViolation, Reasons::Changed);
  Emit(last, lastCount);
  if (Reader() != nullptr) *Reader() = atEnd;
}

// Recodes the line's next bytes on their way out, those of the count bytes before the first
// of LineRuleBytes: straight into the output buffer where it has room, else through a
// scratch area. Gives how many it took. Once they prove not to decode, or after a failed
// write, only checks them.
size_t TLineStream::EmitRecoded(const char* bytes, size_t count) {
  const size_t minRoom = recoder_.RoomFor(64);
  size_t taken = 0;
  size_t took = 0;
  while (count > 0 && PendingIoError == 0 && !recoder_.Failed()) {
    char* const place = sink_ == skOutput ? OutputRoom(output_, minRoom) : nullptr;
    size_t piece;
    if (place != nullptr) {
      piece = std::min(count, recoder_.PieceFor(RoomToFill(output_, minRoom)));
      const size_t written = recoder_.TakeRun(bytes, piece, place, took);
      if (!recoder_.Failed()) CommitBytes(output_, written);
    } else {
      char scratch[ScratchBytes];
      piece = std::min(count, recoder_.PieceFor(ScratchBytes));
      const size_t written = recoder_.TakeRun(bytes, piece, scratch, took);
      if (!recoder_.Failed()) Emit(scratch, written);
    }
    taken += took;
    if (took < piece) return taken;  // a rule byte
    bytes += piece;
    count -= piece;
  }
  recoder_.TakeRun(bytes, count, nullptr, took);
  return taken + took;
}

void TLineStream::Emit(const char* bytes, size_t count) {
  switch (sink_) {
    case skOutput:
      WriteUnlessFailed(output_, bytes, count);
      return;
    case skEdited:
      EmitEdited(bytes, count);
      return;
  }
}

// Writes the next count recoded bytes of line 1 with edit_ made; once made, the edit is
// cleared.
void TLineStream::EmitEdited(const char* bytes, size_t count) {
  while (count > 0 && !edit_.with.empty()) {
    size_t n;
    if (emitted_ < edit_.at) {
      n = static_cast<size_t>(std::min<uint64_t>(count, edit_.at - emitted_));
      WriteUnlessFailed(output_, bytes, n);
    } else {
      // The replaced bytes, as many as are here, are left out.
      if (emitted_ == edit_.at) WriteUnlessFailed(output_, edit_.with.data(), edit_.with.size());
      const uint64_t editEnd = edit_.at + edit_.length;
      n = static_cast<size_t>(std::min<uint64_t>(count, editEnd - emitted_));
      if (emitted_ + n == editEnd) {
        // Made: the rest of the line goes straight to the output.
        edit_.with = {};
        sink_ = skOutput;
      }
    }
    emitted_ += n;
    bytes += n;
    count -= n;
  }
  WriteUnlessFailed(output_, bytes, count);
  emitted_ += count;
}

static_assert(WrittenLineEnd.size() == sizeof StepLineEnd && WrittenLineEnd[0] == StepLineEnd[0] &&
                  WrittenLineEnd[1] == StepLineEnd[1],
              "the lines taken many at a time end as every written line does");
