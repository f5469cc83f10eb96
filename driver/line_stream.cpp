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

// Line 1's declaration rewrite, on a line that passes in pieces. What RewriteDeclaration
// changes depends on the line's opening and on the first "?>" after it: the line is held
// only until they are known, and then only the declaration goes through RewriteDeclaration,
// which gives for it what it would give for the whole line. A line that opens with no
// declaration has the first occurrence of the searched text replaced, wherever it is.
class TFirstLineRewrite {
 public:
  TFirstLineRewrite(TTextChannel& output, const AnsiText& searched, bool addDeclaration)
      : output_(output), searched_(searched), addDeclaration_(addDeclaration) {}

  void Put(const char* bytes, size_t count) {
    switch (state_) {
      case fsDeciding:
        held_.append(bytes, count);
        Decide(false);
        return;
      case fsSearching:
        Search(bytes, count);
        return;
      case fsPassing:
        WriteUnlessFailed(output_, bytes, count);
        return;
    }
  }

  // The line has ended.
  void End() {
    if (state_ == fsDeciding) Decide(true);
    if (state_ == fsSearching) WriteUnlessFailed(output_, held_.data(), held_.size());
    held_.clear();
    state_ = fsPassing;
  }

 private:
  enum TState : uint8_t {
    fsDeciding,   // the line so far is held, until its opening and closing are known
    fsSearching,  // no declaration opens the line: the searched text may come anywhere
    fsPassing,    // rewritten, or nothing left to rewrite
  };

  void Decide(bool ended) {
    if (held_.size() < DeclarationOpeningSize && !ended) return;
    if (!OpensWithDeclaration(held_) && addDeclaration_) {
      WriteUnlessFailed(output_, AddedDeclaration.data(), AddedDeclaration.size());
      WriteUnlessFailed(output_, held_.data(), held_.size());
      AnsiText().swap(held_);
      state_ = fsPassing;
      return;
    }
    if (!OpensWithDeclaration(held_)) {
      state_ = fsSearching;
      AnsiText text;
      text.swap(held_);
      Search(text.data(), text.size());
      return;
    }
    const size_t closing = DeclarationClosing(held_);
    if (closing == AnsiText::npos && !ended) return;  // a declaration still open: held on
    const size_t end = closing == AnsiText::npos ? held_.size() : closing + 2;
    AnsiText declaration = held_.substr(0, end);
    RewriteDeclaration(declaration, searched_);
    WriteUnlessFailed(output_, declaration.data(), declaration.size());
    WriteUnlessFailed(output_, held_.data() + end, held_.size() - end);
    AnsiText().swap(held_);
    state_ = fsPassing;
  }

  // Passes bytes on until the searched text is found, holding back the last bytes, which
  // may begin it.
  void Search(const char* bytes, size_t count) {
    const size_t keep = searched_.size() - 1;
    if (!held_.empty()) {
      // An occurrence that begins in the held bytes ends within keep bytes of these.
      const size_t heldSize = held_.size();
      held_.append(bytes, std::min(count, keep));
      const size_t at = held_.find(searched_);
      if (at != AnsiText::npos) {
        const size_t after = at + searched_.size() - heldSize;
        Replace(held_.data(), at, bytes + after, count - after);
        return;
      }
      if (count <= keep) {
        const size_t out = held_.size() > keep ? held_.size() - keep : 0;
        WriteUnlessFailed(output_, held_.data(), out);
        held_.erase(0, out);
        return;
      }
      WriteUnlessFailed(output_, held_.data(), heldSize);
      held_.clear();
    }
    const size_t at = std::string_view(bytes, count).find(searched_);
    if (at != std::string_view::npos) {
      Replace(bytes, at, bytes + at + searched_.size(), count - at - searched_.size());
      return;
    }
    const size_t out = count > keep ? count - keep : 0;
    WriteUnlessFailed(output_, bytes, out);
    held_.assign(bytes + out, count - out);
  }

  // Writes before, the replacement and after.
  void Replace(const char* before, size_t beforeCount, const char* after, size_t afterCount) {
    WriteUnlessFailed(output_, before, beforeCount);
    WriteUnlessFailed(output_, ReplacementDeclaration.data(), ReplacementDeclaration.size());
    WriteUnlessFailed(output_, after, afterCount);
    AnsiText().swap(held_);
    state_ = fsPassing;
  }

  TTextChannel& output_;
  const AnsiText& searched_;
  bool addDeclaration_;
  TState state_ = fsDeciding;
  AnsiText held_;
};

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
    // Room for the most that its text can give, and the CR LF after it; a line that may
    // grow past what the buffer holds is streamed.
    const bool references = recoder_.References();
    char* const place =
        line.whole
            ? OutputRoom(output_, MostRecodedBytes(line.textLength, references) + 2 + RecodeSlack)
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
    place[written] = CR;
    place[written + 1] = LF;
    TakeWholeLine(input_, line);
    RaiseIfIoError();  // a 26 that the host would not confirm: the line is not written
    CommitBytes(output_, written + 2);
    // Only a device is written out at every line end; a failed write-out is never flushed.
    if (output_.flushOp != NoOperation && PendingIoError == 0) LineFlush(output_);
    RaiseIfIoError();
  }
}

void TLineStream::ConvertLongFirstLine(AnsiText& head, size_t markSize,
                                       const AnsiText& declarationText) {
  TFirstLineRewrite rewrite(output_, declarationText, recoder_.References());
  struct TPassing {
    TFirstLineRewrite*& slot;
    ~TPassing() { slot = nullptr; }
  } passing{rewrite_};
  rewrite_ = &rewrite;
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

  // A line that does not decode comes out empty: its line end alone.
  tally_.Count(recoder_.Failed() && textBytes_ > 0, recoder_.Failed() ? 0 : recoder_.Replaced());
  if (!recoder_.Failed() && holding_) {
    for (size_t k = 0; k < heldBlocks_.size(); ++k) Emit(heldBlocks_[k].get(), heldUsed_[k]);
    Emit(last, lastCount);
  } else if (!recoder_.Failed()) {
    ReadAgain(start, end, markSize);
  }
  if (rewrite_ != nullptr) rewrite_->End();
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
    if (heldBlocks_.empty() || recoder_.PieceFor(HeldBlockSize - heldUsed_.back()) < LeastPiece) {
      std::unique_ptr<char[]> block(new char[HeldBlockSize]);
      heldUsed_.reserve(heldUsed_.size() + 1);
      heldBlocks_.push_back(std::move(block));
      heldUsed_.push_back(0);
    }
    const size_t piece = std::min(count, recoder_.PieceFor(HeldBlockSize - heldUsed_.back()));
    const size_t written = recoder_.Take(bytes, piece, heldBlocks_.back().get() + heldUsed_.back());
    heldUsed_.back() += written;
    heldTotal_ += written;
    bytes += piece;
    count -= piece;
  }
  if (!holding_) recoder_.Take(bytes, count, nullptr);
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
    // rules dropped. An LF or a 26 means they are no longer what was read.
    for (uint32_t i = 0;;) {
      const uint32_t run = Steps->ordinaryRunLength(buffer + i, got - i);
      const uint32_t skipped = static_cast<uint32_t>(std::min<size_t>(skip, run));
      skip -= skipped;
      EmitRecoded(buffer + i + skipped, run - skipped);
      if (PendingIoError != 0) return;
      i += run;
      if (i == got) break;
      if (static_cast<unsigned char>(buffer[i]) != CR) {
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
    char* const place = rewrite_ == nullptr ? OutputRoom(output_, minRoom) : nullptr;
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
  if (rewrite_ != nullptr)
    rewrite_->Put(bytes, count);
  else
    WriteUnlessFailed(output_, bytes, count);
}
