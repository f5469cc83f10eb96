// vandrel: the streamed conversion of lines.
#include "driver/line_stream.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "driver/declaration.h"
#include "driver/messages.h"
#include "platform/platform.h"
#include "steps/steps.h"

namespace {

// The most bytes recoded at a time where they cannot go straight into the output buffer.
constexpr size_t ScratchBytes = 4096;

// Writes count bytes to output, unless a write has failed already: a write after the gap
// that a failure leaves would make the output more than a prefix of the right one.
void WriteUnlessFailed(TTextChannel& output, const char* bytes, size_t count) {
  if (PendingIoError == 0 && count > 0) PutBytes(output, bytes, count);
}

// The code of the platform call that just failed; never 0.
int32_t LastPlatformError() {
  const int32_t code = platform::Platform().GetLastError();
  return code != 0 ? code : platform::ecGenFailure;
}

size_t HeldLine = DefaultHeldLineBytes;

bool InputEnded(TTextChannel& input) {
  const bool ended = AtInputEnd(input);
  RaiseIfIoError();
  return ended;
}

}  // namespace

void SetHeldLineBytes(size_t bytes) {
  HeldLine = bytes > 0 ? bytes : 1;
}

size_t HeldLineBytes() {
  return HeldLine;
}

TLineStream::TLineStream(TTextChannel& input, TTextChannel& output, const unsigned char* table,
                         bool references, TLineTally& tally)
    : input_(input), output_(output), recoder_(table, references), tally_(tally) {}

TLineStream::~TLineStream() = default;

void TLineStream::ConvertRemainingLines() {
  while (!InputEnded(input_)) {
    const TWholeLine line = FindWholeLine(input_);
    // Room for the most that its text can give, and the line end after it; a line that may
    // grow past what the buffer holds is streamed.
    const bool references = recoder_.References();
    char* const place = line.whole
                            ? OutputRoom(output_, MostRecodedBytes(line.textLength, references) +
                                                      WrittenLineEnd.size() + RecodeSlack)
                            : nullptr;
    if (place == nullptr) {
      ConvertStreamedLine(nullptr, 0);
      continue;
    }
    uint64_t replaced = 0;
    size_t written = RecodeInto(input_.bufferData + input_.cursorIndex, line.textLength, place,
                                recoder_.Table(), references, &replaced);
    const bool failed = written == RecodeFailed;
    if (failed) written = 0;
    tally_.Count(failed && line.textLength > 0, replaced);
    TakeWholeLine(input_, line);
    RaiseIfIoError();  // a 26 that the host would not confirm: the line is not written
    CommitLine(output_, written);
    RaiseIfIoError();
  }
}

void TLineStream::ConvertLongFirstLine(AnsiText& head, size_t markSize,
                                       const AnsiText& declarationText) {
  struct TPassing {
    const AnsiText*& slot;
    ~TPassing() { slot = nullptr; }
  } passing{searched_};
  searched_ = &declarationText;
  ConvertStreamedLine(&head, markSize);
}

// A line that does not lie whole in the input buffer, or has a CR to drop, or has no room
// in the output buffer: recoded as it streams past, and written once it is known to decode.
void TLineStream::ConvertStreamedLine(AnsiText* head, size_t markSize) {
  // Line 1 starts the file; any other line, at the cursor.
  const uint64_t start = head != nullptr ? 0 : input_.bufferOffset + input_.cursorIndex;
  recoder_.Start();
  textBytes_ = 0;
  holding_ = true;
  if (heldBlocks_.size() > 1) heldBlocks_.resize(1);  // one block is kept for the next line
  heldUsed_.assign(heldBlocks_.size(), 0);
  heldTotal_ = 0;
  if (head != nullptr) {
    Take(head->data(), head->size());
    AnsiText().swap(*head);
  }
  for (;;) {
    const TLineRun run = TakeLineRun(input_, UINT32_MAX);
    Take(run.bytes, run.count);
    if (run.lineEnded) break;
  }
  const uint64_t end = input_.bufferOffset + input_.cursorIndex;
  char last[TLineRecoder::FinishRoom];
  const size_t lastCount = recoder_.Finish(holding_ ? last : nullptr);
  SkipLineEnd(input_);
  RaiseIfIoError();

  // A line that does not decode comes out empty: its line end alone (with references, line
  // 1 still gets its declaration).
  tally_.Count(recoder_.Failed() && textBytes_ > 0, recoder_.Failed() ? 0 : recoder_.Replaced());
  if (recoder_.Failed() && searched_ != nullptr && recoder_.References())
    WriteUnlessFailed(output_, AddedDeclaration.data(), AddedDeclaration.size());
  if (!recoder_.Failed()) {
    // Line 1's declaration rewrite: its change is found in a pass over the recoded bytes,
    // and made as they go out.
    if (searched_ != nullptr) {
      TDeclarationScan scan(*searched_);
      scan_ = &scan;
      sink_ = skScan;
      if (holding_) {
        for (size_t k = 0; k < heldBlocks_.size(); ++k) Emit(heldBlocks_[k].get(), heldUsed_[k]);
        Emit(last, lastCount);
      } else {
        ReadAgain(start, end, markSize);
      }
      edit_ = scan.Finish();
      // With references, a line that opens with no declaration gets one before its text,
      // and nothing else of it changes.
      if (recoder_.References() && !OpensWithDeclaration(opening_))
        edit_ = {0, 0, AddedDeclaration};
      scan_ = nullptr;
      emitted_ = 0;
      sink_ = skEdited;
    }
    if (holding_) {
      for (size_t k = 0; k < heldBlocks_.size(); ++k) Emit(heldBlocks_[k].get(), heldUsed_[k]);
      Emit(last, lastCount);
    } else if (PendingIoError == 0) {
      ReadAgain(start, end, markSize);
    }
    sink_ = skOutput;
  }
  if (PendingIoError == 0) WriteLineEnd(output_);
  RaiseIfIoError();
}

// Recodes the next count bytes of the streamed line's text into the held blocks; from a disk
// file, once HeldLineBytes of its recoded bytes are held, only checks them.
void TLineStream::Take(const char* bytes, size_t count) {
  textBytes_ += count;
  if (recoder_.Failed() || count == 0) return;
  // Each piece leaves room for what it may grow to, the bytes the recoder holds and its
  // slack; a block with room for less than this is left for a new one.
  constexpr size_t LeastPiece = 64;
  while (holding_ && count > 0) {
    if (heldTotal_ >= HeldLine && CanReadAgain()) {
      holding_ = false;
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
    const size_t written = recoder_.Take(bytes, piece, heldBlocks_.back().get() + heldUsed_.back());
    heldUsed_.back() += written;
    heldTotal_ += written;
    bytes += piece;
    count -= piece;
  }
  if (!holding_) recoder_.Take(bytes, count, nullptr);
}

size_t TLineStream::HeldBlockBytes(size_t k) {
  constexpr size_t Doublings = 9;  // from the first block's size to the largest's
  static_assert(FirstHeldBlockSize << Doublings == HeldBlockSize, "the largest block");
  return FirstHeldBlockSize << std::min(k, Doublings);
}

bool TLineStream::CanReadAgain() {
  if (rereadable_ == rrUnknown)
    rereadable_ = platform::Platform().CanReadFileAt(input_.osHandle) ? rrYes : rrNo;
  return rereadable_ == rrYes;
}

// Reads the streamed line's bytes, from start to end in the file, a second time and recodes
// them on their way to the output; skip text bytes at the start are left out.
void TLineStream::ReadAgain(uint64_t start, uint64_t end, size_t skip) {
  if (readAgain_ == nullptr) {
    readAgainSize_ = input_.capacity;
    readAgain_.reset(new char[readAgainSize_]);
  }
  char* const buffer = readAgain_.get();
  recoder_.Start();
  for (uint64_t offset = start; offset < end;) {
    const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(end - offset, readAgainSize_));
    uint32_t got = 0;
    if (!platform::Platform().ReadFileAt(input_.osHandle, offset, buffer, ask, got)) {
      SetPendingIoError(LastPlatformError());
      return;
    }
    if (got == 0) {  // cut short since it was read
      SetPendingIoError(platform::ecSharingViolation);
      return;
    }
    offset += got;
    // The bytes of the line hold no line end, so every CR among them is one that the line
    // rules dropped. A line end or a 26 means they are no longer what was read.
    for (uint32_t i = 0;;) {
      const uint32_t run = Steps->ordinaryRunLength(buffer + i, got - i);
      const uint32_t skipped = static_cast<uint32_t>(std::min<size_t>(skip, run));
      skip -= skipped;
      EmitRecoded(buffer + i + skipped, run - skipped);
      if (PendingIoError != 0) return;
      i += run;
      if (i == got) break;
      if (EndsLine(LineRuleAt(buffer, i, got))) {
        SetPendingIoError(platform::ecSharingViolation);
        return;
      }
      ++i;
    }
  }
  char last[TLineRecoder::FinishRoom];
  const size_t lastCount = recoder_.Finish(last);
  // It decoded the first time.
  if (recoder_.Failed()) SetPendingIoError(platform::ecSharingViolation);
  Emit(last, lastCount);
}

// Recodes count bytes of the line read again on their way out: straight into the output
// buffer where it has room, else through a scratch area.
void TLineStream::EmitRecoded(const char* bytes, size_t count) {
  const size_t minRoom = recoder_.RoomFor(64);
  while (count > 0 && PendingIoError == 0) {
    char* const place = sink_ == skOutput ? OutputRoom(output_, minRoom) : nullptr;
    size_t piece;
    if (place != nullptr) {
      const size_t room = output_.bufferSize - output_.cursorIndex;
      piece = std::min(count, recoder_.PieceFor(room));
      const size_t written = recoder_.Take(bytes, piece, place);
      if (!recoder_.Failed()) CommitBytes(output_, written);
    } else {
      char scratch[ScratchBytes];
      piece = std::min(count, recoder_.PieceFor(ScratchBytes));
      const size_t written = recoder_.Take(bytes, piece, scratch);
      if (!recoder_.Failed()) Emit(scratch, written);
    }
    if (recoder_.Failed()) {
      SetPendingIoError(platform::ecSharingViolation);  // it decoded the first time
      return;
    }
    bytes += piece;
    count -= piece;
  }
}

void TLineStream::Emit(const char* bytes, size_t count) {
  switch (sink_) {
    case skOutput:
      WriteUnlessFailed(output_, bytes, count);
      return;
    case skScan:
      if (opening_.size() < DeclarationOpeningSize)
        opening_.append(bytes, std::min(count, DeclarationOpeningSize - opening_.size()));
      scan_->Put(bytes, count);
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
      if (emitted_ + n == editEnd) edit_.with = {};
    }
    emitted_ += n;
    bytes += n;
    count -= n;
  }
  WriteUnlessFailed(output_, bytes, count);
  emitted_ += count;
}
