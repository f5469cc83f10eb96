// vandrel: the text channel: buffered reads and writes (128 bytes, or the host's block size),
// the line rules, pending codes.
#include "textio/text_channel.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "steps/steps.h"

using platform::Platform;

int32_t PendingIoError = 0;

const TErrorRec IoErrorTexts[7] = {
    {2, "File not found"},          {3, "Invalid filename"},          {4, "Too many open files"},
    {5, "File access denied"},      {100, "Read beyond end of file"}, {101, "Disk full"},
    {106, "Invalid numeric input"},
};

namespace {

size_t LongLineSize = DefaultLongLineSize;

bool IsBound(const TTextChannel& channel) {
  return channel.channelMode == cmClosed || channel.channelMode == cmInput ||
         channel.channelMode == cmOutput;
}

bool IsOpen(const TTextChannel& channel) {
  return channel.channelMode == cmInput || channel.channelMode == cmOutput;
}

unsigned char ByteAt(const TTextChannel& channel, uint32_t index) {
  return static_cast<unsigned char>(channel.bufferData[index]);
}

// The data have ended after the bytes the buffer holds: a 26 after them stays the next
// byte for good, so that the platform is never asked again.
void MarkDataEnded(TTextChannel& channel) {
  channel.bufferData[channel.fillEnd++] = static_cast<char>(EndOfData);
  channel.transferOp = EndedFill;  // the host checked the data at their end
}

// Refills a used-up reading buffer. False when no byte came: the fill failed (its code is
// now pending) or the data ended.
bool Refill(TTextChannel& channel) {
  int32_t code = channel.transferOp(channel);
  if (code != 0) {
    SetPendingIoError(code);
    return false;
  }
  if (channel.fillEnd == 0) {
    MarkDataEnded(channel);
    return false;
  }
  return true;
}

// True when the byte at the cursor is a 26: the data end there, for good. A 26 of the
// file's own ends them before the host has seen the file's end, so the first time it is
// met the host is asked to confirm the data as it would there; a failure is left pending.
// Only a change to the file made after that moment goes unseen.
bool DataEndAtCursor(TTextChannel& channel) {
  if (ByteAt(channel, channel.cursorIndex) != EndOfData) return false;
  if (channel.transferOp != EndedFill) {
    channel.transferOp = EndedFill;
    channel.endMarkLine = channel.linesEnded + 1;
    platform::TFailure failure;
    if (!Platform().ConfirmDataEnd(channel.osHandle, failure))
      SetPendingIoError(KeepFailure(channel, failure));
  }
  return true;
}

TLineMode ModeOf(const TTextChannel& channel) {
  return static_cast<TLineMode>(channel.lineMode);
}

void CountCrDropped(TTextChannel& channel) {
  if (channel.crsDropped++ == 0) channel.firstCrDropLine = channel.linesEnded + 1;
}

// Follows rule, the rule of the byte at the cursor. Gives true when the line ends there,
// the line end left unread (a 26 confirmed); otherwise the CR is dropped and the byte after
// it is taken next by the same rules.
bool FollowRule(TTextChannel& channel, TLineRule rule) {
  switch (rule) {
    case lrLfEnds:
    case lrCrLfEnds:
    case lrCrEnds:
      return true;
    case lrDataEnd:
      DataEndAtCursor(channel);
      return true;
    case lrCrDropped:
      CountCrDropped(channel);
      ++channel.cursorIndex;
      return false;
    case lrNextByteDecides:
      break;
  }
  // The refill replaces, and so consumes, the CR. A failed one ends the line; otherwise the
  // first byte it brought (the data's end reads as a 26) decides, by the same rules, what
  // the CR was: a lone CR that ends the line is its line end, already taken.
  if (!Refill(channel) && channel.fillEnd == 0) return true;
  const char pair[] = {static_cast<char>(CR), channel.bufferData[0]};
  const TLineRule decided = LineRuleAt(pair, 0, sizeof pair, ModeOf(channel));
  if (decided == lrCrDropped) CountCrDropped(channel);
  if (decided == lrCrEnds) channel.lineEndTaken = true;
  return EndsLine(decided);
}

// Gives a newly opened channel the buffer of the host's capacity. Without storage for it,
// the channel works through its own 128 bytes: slower, and otherwise the same.
void TakeBuffer(TTextChannel& channel) {
  constexpr uint32_t MaxCapacity = 1u << 30;
  uint32_t capacity = Platform().ChannelCapacity();
  if (capacity == 0 || capacity > MaxCapacity) capacity = ChannelBufferSize;
  channel.capacity = capacity;
  channel.bufferData = channel.ownBuffer;
  channel.bufferSize = ChannelBufferSize;
  if (capacity <= ChannelBufferSize) return;
  // A writing channel takes room for a line put in place past the write-out point.
  const uint32_t size = channel.channelMode == cmInput ? capacity : 2 * capacity;
  if (char* storage = new (std::nothrow) char[size]) {
    channel.bufferData = storage;
    channel.bufferSize = size;
  } else {
    channel.capacity = ChannelBufferSize;
  }
}

void GiveBufferBack(TTextChannel& channel) {
  if (channel.bufferData != channel.ownBuffer) delete[] channel.bufferData;
  channel.bufferData = channel.ownBuffer;
  channel.bufferSize = ChannelBufferSize;
  channel.capacity = ChannelBufferSize;
}

int32_t OpenHandle(TTextChannel& channel) {
  const bool reading = channel.channelMode == cmInput;
  channel.cursorIndex = 0;
  channel.fillEnd = 0;
  channel.bufferOffset = 0;
  channel.transferOp = reading ? FillBuffer : DrainBuffer;
  channel.flushEachLine = false;
  channel.lineEndTaken = false;
  if (channel.fileName[0] == 0) {  // left out when bound: see BindChannel
    channel.channelMode = cmClosed;
    return platform::ecPathNotFound;
  }
  platform::TPlatform& host = Platform();
  platform::TFailure failure;
  platform::THandle handle = reading ? host.OpenInput(channel.fileName, failure)
                                     : host.CreateOutput(channel.fileName, failure);
  if (handle == platform::InvalidHandle) {
    channel.channelMode = cmClosed;
    return KeepFailure(channel, failure);
  }
  channel.osHandle = handle;
  if (!reading) {
    switch (host.KindOf(handle)) {
      case platform::ftUnknown:
        host.Close(handle, failure);  // the open is refused; how the close went adds nothing
        channel.channelMode = cmClosed;
        return ceNotOutput;
      case platform::ftChar:
        // A terminal or other device sees every line as soon as it is ended.
        channel.flushEachLine = true;
        break;
      default:
        break;
    }
  }
  TakeBuffer(channel);
  return 0;
}

void OpenChannel(TTextChannel& channel, uint16_t mode) {
  if (!IsBound(channel)) {
    SetPendingIoError(ceNotBound);
    return;
  }
  if (IsOpen(channel)) CloseChannel(channel);
  channel.channelMode = mode;
  int32_t code = OpenHandle(channel);
  if (code != 0) SetPendingIoError(code);
}

int32_t ReleaseHandle(TTextChannel& channel) {
  channel.channelMode = cmClosed;
  GiveBufferBack(channel);
  platform::TFailure failure;
  return Platform().Close(channel.osHandle, failure) ? 0 : KeepFailure(channel, failure);
}

}  // namespace

TLineRule LineRuleAt(const char* bytes, size_t index, size_t count, TLineMode mode) {
  const unsigned char byte = static_cast<unsigned char>(bytes[index]);
  if (byte == LF) return lrLfEnds;
  if (byte == EndOfData) return lrDataEnd;
  // A CR directly before an LF is part of a line end. Every other CR is dropped, as a file
  // written on an old Mac or with a stray CR reads as its text; or, as XML parsers read
  // it, ends a line on its own.
  if (index + 1 == count) return lrNextByteDecides;
  if (static_cast<unsigned char>(bytes[index + 1]) == LF) return lrCrLfEnds;
  return mode == lmLoneCrEnds ? lrCrEnds : lrCrDropped;
}

// failure as it is told: a failure must not read as success, even where the host left no
// code.
static platform::TFailure Told(const platform::TFailure& failure) {
  if (failure.code != 0) return failure;
  return {platform::ecGenFailure, platform::rfNone, 0};
}

int32_t KeepFailure(TTextChannel& channel, const platform::TFailure& failure) {
  channel.failure = Told(failure);
  return channel.failure.code;
}

void SetPendingIoError(int32_t code) {
  PendingIoError = code;
}

int32_t TakePendingIoError() {
  int32_t code = PendingIoError;
  PendingIoError = 0;
  return code;
}

EInOutError MakeInOutError(const platform::TFailure& failure) {
  const int32_t code = TakePendingIoError();
  AnsiText text = "I/O error " + std::to_string(code);
  for (const TErrorRec& row : IoErrorTexts) {
    if (row.errCode == code) text = AnsiText(row.errText);
  }
  EInOutError made(std::move(text), code);
  if (failure.code == code) made.failure = failure;
  return made;
}

void RaisePendingIoError(const TTextChannel* first, const TTextChannel* second) {
  const platform::TFailure* failure = nullptr;
  for (const TTextChannel* channel : {first, second})
    if (failure == nullptr && channel != nullptr && channel->failure.code == PendingIoError)
      failure = &channel->failure;
  throw MakeInOutError(failure != nullptr ? *failure : platform::TFailure());
}

void RaiseFailure(const platform::TFailure& failure) {
  const platform::TFailure told = Told(failure);
  SetPendingIoError(told.code);
  throw MakeInOutError(told);
}

void SetLongLineSize(size_t bytes) {
  LongLineSize = bytes < MinLongLineSize ? MinLongLineSize : bytes;
}

void BindChannel(TTextChannel& channel, const AnsiText& path) {
  // Everything up to ownBuffer is cleared; the buffer's old bytes are never read.
  std::memset(static_cast<void*>(&channel), 0, offsetof(TTextChannel, ownBuffer));
  channel.bufferData = channel.ownBuffer;
  channel.bufferSize = ChannelBufferSize;
  channel.channelMode = cmClosed;
  channel.capacity = ChannelBufferSize;
  // A path cut short to fit, or ended early by a 0 byte, would name another file; such a
  // path is left out, and opening the channel then fails.
  if (path.size() < ChannelNameSize && path.find('\0') == AnsiText::npos)
    std::memcpy(channel.fileName, path.data(), path.size());
}

void OpenChannelForReading(TTextChannel& channel) {
  OpenChannel(channel, cmInput);
}

void OpenChannelForWriting(TTextChannel& channel) {
  OpenChannel(channel, cmOutput);
}

// Reads into the buffer from start up to end; fillEnd becomes start and what came.
static int32_t FillFrom(TTextChannel& channel, uint32_t start, uint32_t end) {
  channel.fillEnd = start;
  const uint32_t room = end - start;
  uint32_t got = 0;
  platform::TFailure failure;
  if (!Platform().Read(channel.osHandle, channel.bufferData + start, room, got, failure)) {
    // A pipe whose writer has gone has simply ended.
    return failure.code == platform::ecBrokenPipe ? 0 : KeepFailure(channel, failure);
  }
  channel.fillEnd = start + (got < room ? got : room);
  return 0;
}

int32_t FillBuffer(TTextChannel& channel) {
  channel.bufferOffset += channel.fillEnd;
  channel.cursorIndex = 0;
  return FillFrom(channel, 0, channel.capacity);
}

int32_t EndedFill(TTextChannel& channel) {
  channel.cursorIndex = 0;
  channel.fillEnd = 0;
  return 0;
}

// True when one of the count bytes is above 0x7F; eight bytes a step.
static bool HoldsHighByte(const char* bytes, size_t count) {
  constexpr uint64_t HighBits = 0x8080808080808080u;
  size_t i = 0;
  for (uint64_t word; i + sizeof word <= count; i += sizeof word) {
    std::memcpy(&word, bytes + i, sizeof word);
    if ((word & HighBits) != 0) return true;
  }
  for (; i < count; ++i)
    if ((static_cast<unsigned char>(bytes[i]) & 0x80) != 0) return true;
  return false;
}

int32_t DrainBuffer(TTextChannel& channel) {
  if (channel.cursorIndex == 0) return 0;
  platform::TFailure failure;
  const bool written =
      Platform().Write(channel.osHandle, channel.bufferData, channel.cursorIndex, failure);
  if (written && channel.highByteWatch == hwLooking &&
      HoldsHighByte(channel.bufferData, channel.cursorIndex))
    channel.highByteWatch = hwWritten;
  if (written) channel.bufferOffset += channel.cursorIndex;
  // Bytes whose write failed are gone: the buffer is free for what follows either way.
  channel.cursorIndex = 0;
  return written ? 0 : KeepFailure(channel, failure);
}

bool EnsureInput(TTextChannel& channel) {
  if (channel.channelMode == cmInput) return true;
  SetPendingIoError(ceNotInput);
  return false;
}

bool EnsureOutput(TTextChannel& channel) {
  if (channel.channelMode == cmOutput) return true;
  SetPendingIoError(ceNotOutput);
  return false;
}

int ReadChannelChar(TTextChannel& channel) {
  if (channel.channelMode != cmInput && !EnsureInput(channel)) return EndIndication;
  if (channel.cursorIndex >= channel.fillEnd && !Refill(channel)) return EndIndication;
  if (DataEndAtCursor(channel)) return EndIndication;  // the 26 stays the next byte
  return ByteAt(channel, channel.cursorIndex++);
}

TLineRun LineBytesAtHand(TTextChannel& channel) {
  if (channel.channelMode != cmInput && !EnsureInput(channel)) return {channel.bufferData, 0, true};
  if (channel.cursorIndex >= channel.fillEnd && !Refill(channel))
    return {channel.bufferData, 0, true};
  return {channel.bufferData + channel.cursorIndex, channel.fillEnd - channel.cursorIndex, false};
}

TLineRun TakeMeasuredRun(TTextChannel& channel, uint32_t count) {
  const char* const at = channel.bufferData + channel.cursorIndex;
  channel.cursorIndex += count;
  if (channel.cursorIndex >= channel.fillEnd) return {at, count, false};
  const TLineRule rule =
      LineRuleAt(channel.bufferData, channel.cursorIndex, channel.fillEnd, ModeOf(channel));
  // A CR at the buffer's end is left to the next call: the refill that decides it would
  // overwrite the run.
  if (rule == lrNextByteDecides && count > 0) return {at, count, false};
  return {at, count, FollowRule(channel, rule)};
}

TLineRun TakeLineRun(TTextChannel& channel, uint32_t limit) {
  for (;;) {
    const TLineRun hand = LineBytesAtHand(channel);
    if (hand.lineEnded) return hand;
    // Ordinary bytes are taken as one run, up to the first byte that needs a rule, the end
    // of the buffer, or the limit.
    const uint32_t run =
        Steps->ordinaryRunLength(hand.bytes, hand.count < limit ? hand.count : limit);
    // A run that reaches the limit ends right after its last byte, which is not looked at.
    if (run == limit) {
      channel.cursorIndex += run;
      return {hand.bytes, run, false};
    }
    const TLineRun taken = TakeMeasuredRun(channel, run);
    if (taken.lineEnded || run > 0) return taken;
  }
}

TWholeLine FindWholeLine(const TTextChannel& channel) {
  if (channel.channelMode != cmInput || channel.cursorIndex >= channel.fillEnd) return {};
  const uint32_t ready = channel.fillEnd - channel.cursorIndex;
  const uint32_t run = Steps->ordinaryRunLength(channel.bufferData + channel.cursorIndex, ready);
  if (run == ready) return {};
  const TLineRule rule =
      LineRuleAt(channel.bufferData, channel.cursorIndex + run, channel.fillEnd, ModeOf(channel));
  if (!EndsLine(rule)) return {};
  return {true, run, LineEndLength(rule)};
}

void TakeWholeLine(TTextChannel& channel, const TWholeLine& line) {
  channel.cursorIndex += line.textLength + line.endLength;
  if (line.endLength == 0)
    DataEndAtCursor(channel);
  else
    ++channel.linesEnded;
}

void TakeWholeLines(TTextChannel& channel, uint32_t count, uint64_t lines) {
  channel.cursorIndex += count;
  channel.linesEnded += lines;
}

bool FlushesEachLine(const TTextChannel& channel) {
  return channel.flushEachLine;
}

uint32_t ReadLineChunk(TTextChannel& channel, char* chunk) {
  if (channel.channelMode != cmInput && !EnsureInput(channel)) return 0;
  uint32_t count = 0;
  while (count < LineChunkSize) {
    const TLineRun run = TakeLineRun(channel, LineChunkSize - count);
    std::memcpy(chunk + count, run.bytes, run.count);
    count += run.count;
    if (run.lineEnded) break;
  }
  return count;
}

bool ReadLineTextUpTo(TTextChannel& channel, AnsiText& text, size_t limit) {
  text.clear();
  if (channel.channelMode != cmInput && !EnsureInput(channel)) return true;
  // Where one chunk would end and the next begin changes nothing, so none is gathered on
  // the way: the text grows run by run, straight from the buffer.
  while (text.size() < limit) {
    const TLineRun run = TakeLineRun(channel, UINT32_MAX);
    // A line longer than the buffer takes its room at once, before the run that shows it,
    // rather than doubling it step by step, each step a copy into fresh memory. The last
    // run may pass limit by a buffer.
    if (!run.lineEnded && text.size() + run.count >= channel.capacity && text.capacity() < limit)
      text.reserve(limit + channel.capacity);
    text.append(run.bytes, run.count);
    if (run.lineEnded) return true;
  }
  return false;
}

void ReadLineText(TTextChannel& channel, AnsiText& text) {
  if (ReadLineTextUpTo(channel, text, LongLineSize)) return;
  uint32_t count;
  // The rest of a long line is gathered in blocks and put together once, at its end: a
  // text that grew by copying would be held twice over at its largest.
  struct TBlock {
    std::unique_ptr<char[]> bytes;
    size_t used;
  };
  std::vector<TBlock> blocks;
  size_t size = text.size();
  do {
    if (blocks.empty() || blocks.back().used > LongLineSize - LineChunkSize)
      blocks.push_back({std::unique_ptr<char[]>(new char[LongLineSize]), 0});
    TBlock& block = blocks.back();
    count = ReadLineChunk(channel, block.bytes.get() + block.used);
    block.used += count;
    size += count;
  } while (count == LineChunkSize);
  text.reserve(size);
  for (TBlock& block : blocks) {
    text.append(block.bytes.get(), block.used);
    block.bytes.reset();  // each block goes as soon as it is copied
  }
}

std::string_view PeekLine(TTextChannel& channel, bool acrossLines) {
  if (channel.channelMode != cmInput && !EnsureInput(channel)) return {};
  // The unread bytes go to the front, so that the rest of the buffer can take more.
  const uint32_t held = channel.fillEnd - channel.cursorIndex;
  std::memmove(channel.bufferData, channel.bufferData + channel.cursorIndex, held);
  channel.bufferOffset += channel.cursorIndex;
  channel.cursorIndex = 0;
  channel.fillEnd = held;
  // Whatever the capacity, the look takes in what the channel's own 128 bytes would, so
  // that what it sees is the same on every host.
  const uint32_t look = ChannelBufferSize;
  uint32_t end = 0;
  uint32_t seen = 0;
  for (;;) {
    seen = channel.fillEnd < look ? channel.fillEnd : look;
    while (end < seen) {
      end += Steps->ordinaryRunLength(channel.bufferData + end, seen - end);
      if (end == seen) break;
      const TLineRule rule = LineRuleAt(channel.bufferData, end, seen, lmDropLoneCr);
      if (rule == lrNextByteDecides) break;
      // The bytes given end at the LF or the 26; a CR before the LF stays among them.
      if (EndsLine(rule) && (!acrossLines || rule == lrDataEnd))
        return std::string_view(channel.bufferData, end + (rule == lrCrLfEnds));
      end += rule == lrCrLfEnds ? 2 : 1;  // a CR dropped, or with acrossLines a line end
    }
    if (seen == look) break;
    const uint32_t before = channel.fillEnd;
    const int32_t code = FillFrom(channel, before, look);
    if (code != 0) {
      SetPendingIoError(code);
      break;
    }
    if (channel.fillEnd == before) {
      MarkDataEnded(channel);
      break;
    }
  }
  return std::string_view(channel.bufferData, seen);
}

AnsiText LineTextOf(std::string_view bytes) {
  AnsiText text;
  text.reserve(bytes.size());
  for (uint32_t at = 0; at < bytes.size();) {
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    const uint32_t run = Steps->ordinaryRunLength(bytes.data() + at, size - at);
    text.append(bytes.data() + at, run);
    at += run;
    if (at == size || EndsLine(LineRuleAt(bytes.data(), at, size, lmDropLoneCr))) break;
    ++at;  // a CR dropped; one with nothing after it too
  }
  return text;
}

void SkipLineEnd(TTextChannel& channel) {
  if (channel.channelMode != cmInput && !EnsureInput(channel)) return;
  for (;;) {
    if (channel.lineEndTaken) {
      channel.lineEndTaken = false;
      ++channel.linesEnded;
      return;
    }
    if (channel.cursorIndex >= channel.fillEnd && !Refill(channel)) return;
    channel.cursorIndex += Steps->ordinaryRunLength(channel.bufferData + channel.cursorIndex,
                                                    channel.fillEnd - channel.cursorIndex);
    if (channel.cursorIndex == channel.fillEnd) continue;
    const TLineRule rule =
        LineRuleAt(channel.bufferData, channel.cursorIndex, channel.fillEnd, ModeOf(channel));
    if (rule == lrDataEnd) {
      DataEndAtCursor(channel);
      return;
    }
    if (EndsLine(rule)) {
      channel.cursorIndex += LineEndLength(rule);
      ++channel.linesEnded;
      return;
    }
    // A CR dropped, or one that the next byte decides: the rules follow it as reading does.
    // A refill that failed, or brought the data's end, leaves nothing to take.
    if (FollowRule(channel, rule) && !channel.lineEndTaken &&
        (channel.cursorIndex >= channel.fillEnd || ByteAt(channel, channel.cursorIndex) != LF))
      return;
  }
}

bool AtInputEnd(TTextChannel& channel) {
  if (channel.channelMode == cmInput && channel.cursorIndex < channel.fillEnd)
    return DataEndAtCursor(channel);
  if (ReadChannelChar(channel) == EndIndication) return true;
  --channel.cursorIndex;  // put the byte back
  return false;
}

bool InputEnded(TTextChannel& channel) {
  const bool ended = AtInputEnd(channel);
  RaiseIfIoError(channel);
  return ended;
}

// The bytes after a 26 that leave nothing unconverted: more 26s (the old end-of-file
// mark), CR and LF (an editor's final line end) and 0 (padding).
static bool EndsData(unsigned char byte) {
  return byte == EndOfData || byte == CR || byte == LF || byte == 0;
}

TAfterEndMark LookAfterEndMark(TTextChannel& channel) {
  if (channel.channelMode != cmInput || channel.endMarkLine == 0) return aeNothing;
  if (channel.cursorIndex >= channel.fillEnd || ByteAt(channel, channel.cursorIndex) != EndOfData)
    return aeNothing;
  for (uint32_t i = channel.cursorIndex + 1; i < channel.fillEnd; ++i)
    if (!EndsData(ByteAt(channel, i))) return aeInput;
  // What follows is read into the buffer after the 26, which moves to its front and stays
  // the next byte; the rest of the buffer is never delivered.
  channel.bufferOffset += channel.cursorIndex;
  channel.bufferData[0] = static_cast<char>(EndOfData);
  channel.cursorIndex = 0;
  // A file ends; a pipe or a device may never end, nor ever send a byte that decides.
  const bool bounded = Platform().KindOf(channel.osHandle) != platform::ftDisk;
  uint32_t left = EndMarkLookLimit;
  for (;;) {
    if (bounded && left == 0) return aeUnread;
    const uint32_t room = channel.bufferSize - 1;
    const int32_t code = FillFrom(channel, 1, 1 + (bounded && left < room ? left : room));
    const uint32_t got = channel.fillEnd - 1;
    channel.fillEnd = 1;
    if (code != 0) {
      SetPendingIoError(code);
      return aeNothing;
    }
    if (got == 0) return aeNothing;  // the data have ended
    for (uint32_t i = 1; i <= got; ++i)
      if (!EndsData(ByteAt(channel, i))) return aeInput;
    channel.bufferOffset += got;
    if (bounded) left -= got;
  }
}

void PutBytes(TTextChannel& channel, const char* bytes, size_t count) {
  if (channel.channelMode != cmOutput && !EnsureOutput(channel)) return;
  for (;;) {
    const uint32_t room = channel.capacity - channel.cursorIndex;
    if (count < room) {
      std::memcpy(channel.bufferData + channel.cursorIndex, bytes, count);
      channel.cursorIndex += static_cast<uint32_t>(count);
      return;
    }
    // A buffer that becomes full is written out at once, even when nothing follows.
    std::memcpy(channel.bufferData + channel.cursorIndex, bytes, room);
    channel.cursorIndex = channel.capacity;
    bytes += room;
    count -= room;
    const int32_t code = channel.transferOp(channel);
    if (code != 0) {
      SetPendingIoError(code);  // the rest of this request is dropped
      return;
    }
  }
}

void WriteText(TTextChannel& channel, const AnsiText& text) {
  PutBytes(channel, text.data(), text.size());
}

char* OutputRoom(TTextChannel& channel, size_t count) {
  if (channel.channelMode != cmOutput || channel.bufferSize - channel.cursorIndex < count)
    return nullptr;
  return channel.bufferData + channel.cursorIndex;
}

void CommitBytes(TTextChannel& channel, size_t count) {
  channel.cursorIndex += static_cast<uint32_t>(count);
  while (channel.cursorIndex >= channel.capacity) {
    const uint32_t after = channel.cursorIndex - channel.capacity;
    channel.cursorIndex = channel.capacity;
    const int32_t code = channel.transferOp(channel);
    if (code != 0) {
      SetPendingIoError(code);  // the bytes after the failed block are dropped with it
      return;
    }
    std::memmove(channel.bufferData, channel.bufferData + channel.capacity, after);
    channel.cursorIndex = after;
  }
}

void LineFlush(TTextChannel& channel) {
  if (channel.channelMode == cmInput) return;
  if (channel.channelMode != cmOutput) {
    SetPendingIoError(ceNotOpen);
    return;
  }
  if (!channel.flushEachLine) return;
  const int32_t code = DrainBuffer(channel);
  if (code != 0) SetPendingIoError(code);
}

void WriteLineEnd(TTextChannel& channel) {
  PutBytes(channel, WrittenLineEnd.data(), WrittenLineEnd.size());
  LineFlush(channel);
}

void DrainOutput(TTextChannel& channel) {
  if (channel.channelMode != cmOutput) return;
  const int32_t code = channel.transferOp(channel);
  if (code != 0) SetPendingIoError(code);
}

void CommitLine(TTextChannel& channel, size_t count) {
  WrittenLineEnd.copy(channel.bufferData + channel.cursorIndex + count, WrittenLineEnd.size());
  CommitBytes(channel, count + WrittenLineEnd.size());
  LineFlush(channel);
}

void CloseChannel(TTextChannel& channel) {
  if (!IsOpen(channel)) {
    SetPendingIoError(ceNotOpen);
    return;
  }
  int32_t code = 0;
  if (channel.channelMode == cmOutput) code = channel.transferOp(channel);
  // When the last bytes cannot be written the handle stays open, so that nothing pretends
  // the file is complete.
  if (code == 0) code = ReleaseHandle(channel);
  if (code != 0) SetPendingIoError(code);
}
