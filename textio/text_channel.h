// vandrel: buffered, line-oriented file channels that leave I/O failures as a pending code.
//
// No operation here raises on an I/O failure: it leaves a code in PendingIoError, and the
// caller's RaiseIfIoError turns it into an EInOutError. A success never clears the code; a
// later failure overwrites an earlier one. The host's failure that gave a code stays in the
// channel record whose call it was, and goes with the code into the EInOutError, so that
// what is told of it is what that call handed back. Bytes pass through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/exceptions.h"
#include "common/text.h"
#include "platform/platform.h"

// Channel modes. Any other value, 0 included, means the channel is not bound.
enum TChannelMode : uint16_t {
  cmClosed = 0xD7B0,  // bound to a path, not open
  cmInput = 0xD7B1,   // open for reading
  cmOutput = 0xD7B2,  // open for writing
};

// The codes the channel sets itself; the platform's own codes are passed on unchanged.
enum TChannelError : int32_t {
  ceNotBound = 102,   // an open on a channel that was never bound
  ceNotOpen = 103,    // a close or line flush on a channel that is not open
  ceNotInput = 104,   // a read on a channel not open for reading
  ceNotOutput = 105,  // a write on a channel not open for writing; a handle of unknown kind
};

// The channel's own buffer. Where the host moves more bytes a call (Platform's
// ChannelCapacity), an open channel takes a larger buffer for as long as it is open.
constexpr uint32_t ChannelBufferSize = 128;
// Every path that the host's file services take, and the 0 byte.
constexpr uint32_t ChannelNameSize = platform::LongestPathBytes + 1;
constexpr uint32_t LineChunkSize = 255;
// A line's text grows in place up to this size; a longer one is gathered in blocks of it.
constexpr size_t DefaultLongLineSize = 2 * 1024 * 1024;
// A gathering block holds at least one chunk.
constexpr size_t MinLongLineSize = LineChunkSize;

// What a writing channel knows of bytes above 0x7F among those it has written out.
enum THighByteWatch : uint8_t {
  hwOff,      // not looked for
  hwLooking,  // looked for in each block written out
  hwWritten,  // one has been written out
};

struct TTextChannel;
// The transfer routine: 0 for success, otherwise the error code.
using TChannelOp = int32_t (*)(TTextChannel&);

// A record that is all zero is a channel that was never bound.
struct TTextChannel {
  platform::THandle osHandle;
  uint16_t channelMode;
  uint32_t capacity;
  uint32_t cursorIndex;  // reading: next byte to deliver; writing: bytes waiting
  uint32_t fillEnd;      // reading: valid bytes in the buffer; writing: 0
  char* bufferData;
  // The bytes at bufferData, at least capacity: a writing channel's bytes past capacity
  // hold the end of a line put there in place, written out with the next full buffer.
  uint32_t bufferSize;
  // Reading: the offset in the file of the buffer's first byte. Writing: the bytes written
  // out so far.
  uint64_t bufferOffset;
  // Reading: the line ends taken so far, and the number of the line (from 1) that holds
  // the byte 26 which ended the data; 0 while no byte 26 of the input's own has.
  uint64_t linesEnded;
  uint64_t endMarkLine;
  // Reading: how a CR that no LF follows reads (a TLineMode, set by the caller once bound);
  // whether such a CR ended the line and was consumed with the refill that decided it; the
  // CRs dropped so far and the number of the line that held the first of them.
  uint8_t lineMode;
  bool lineEndTaken;
  uint64_t crsDropped;
  uint64_t firstCrDropLine;
  // Writing: a THighByteWatch, set by the caller to look for such bytes.
  uint8_t highByteWatch;
  // Writing: each line is written out as soon as it ends (a terminal or other device).
  bool flushEachLine;
  // Reading: FillBuffer, then EndedFill once the data have ended; writing: DrainBuffer.
  TChannelOp transferOp;
  // The failure that the host handed back for this channel's last failed call whose code
  // was left pending.
  platform::TFailure failure;
  char fileName[ChannelNameSize];
  char ownBuffer[ChannelBufferSize];
};

// The run's pending I/O error code; 0 when nothing failed. A plain static, as the program
// converts on one thread: GCC 12's -fsanitize=undefined at -O2 tests a thread_local of
// another source for null by the flags of an add that the linker turns into a lea.
extern int32_t PendingIoError;

// One row of IoErrorTexts.
struct TErrorRec {
  int32_t errCode;
  std::string_view errText;
};

// The texts of the codes that have one; every other code reads "I/O error <code>".
extern const TErrorRec IoErrorTexts[7];

// How a CR that no LF follows (a lone CR) reads.
enum TLineMode : uint8_t {
  lmDropLoneCr,  // no part of the text: a file with a stray CR reads as its text
  lmLoneCrEnds,  // a line end, as XML's end-of-line rule reads it
};

// What the byte at an index does to a line, where a run of ordinary bytes (steps/steps.h)
// stopped at one of LF, CR and 26.
enum TLineRule : uint8_t {
  lrLfEnds,           // LF: the line ends; the LF is its line end
  lrCrLfEnds,         // a CR directly before an LF: the line ends; the two are its line end
  lrDataEnd,          // 26: the data end, and the line with them; the 26 stays unread
  lrCrDropped,        // any other CR, by lmDropLoneCr: no part of the line's text
  lrCrEnds,           // any other CR, by lmLoneCrEnds: the line ends; the CR is its line end
  lrNextByteDecides,  // a CR as the last byte at hand: the byte after it decides
};
// The line rules, in the one place where they are stated: the rule of bytes[index], which
// is LF, CR or 26, with count bytes at hand, a lone CR read by mode.
TLineRule LineRuleAt(const char* bytes, size_t index, size_t count, TLineMode mode);
constexpr bool EndsLine(TLineRule rule) {
  return rule == lrLfEnds || rule == lrCrLfEnds || rule == lrCrEnds || rule == lrDataEnd;
}
// The bytes of the line end by which rule ends a line; none before a 26.
constexpr uint32_t LineEndLength(TLineRule rule) {
  return rule == lrCrLfEnds ? 2 : rule == lrLfEnds || rule == lrCrEnds ? 1 : 0;
}
// The line end that every written line gets.
constexpr std::string_view WrittenLineEnd = "\r\n";

// --- What callers use ---

// Makes the channel bound and closed. A path that does not fit fileName, or that holds a
// 0 byte, is not stored, and the channel's opens then fail with code 3.
void BindChannel(TTextChannel& channel, const AnsiText& path);
void OpenChannelForReading(TTextChannel& channel);
// Creates the file, or empties an existing one, and opens it for writing.
void OpenChannelForWriting(TTextChannel& channel);
// Replaces text with the rest of the current line, without its line end or any CR. The
// line end stays unread (a lone CR that ended the line at a buffer's edge excepted: then
// lineEndTaken). Raises std::bad_alloc when the text cannot be held.
void ReadLineText(TTextChannel& channel, AnsiText& text);
// The same, but stops once text holds limit bytes or more; gives true when the line's
// text is complete (the rest then reads on where it stopped).
bool ReadLineTextUpTo(TTextChannel& channel, AnsiText& text, size_t limit);
// Looks at the rest of the current line without consuming it, a lone CR read as dropped
// whatever the channel's mode: reads on into the buffer,
// after the bytes it holds, until it holds an LF, a 26 or the end of the data among its
// first ChannelBufferSize bytes, or that many. Gives the line's bytes from the reading
// position to its LF or 26, CRs included, or to the end of those: at most ChannelBufferSize
// bytes, whatever the capacity. What it read stays for the reads that follow. A failed
// read leaves its code pending.
// With acrossLines, the look goes on past line ends and stops only at a 26 or the end of
// those bytes: the first ChannelBufferSize bytes of the data, as they stand.
std::string_view PeekLine(TTextChannel& channel, bool acrossLines = false);
// The text that reading gives for bytes of one line without its line end, as PeekLine
// gives them: every CR dropped.
AnsiText LineTextOf(std::string_view bytes);
// Consumes input up to and including the next line end.
void SkipLineEnd(TTextChannel& channel);
// True when no byte is left or the next byte is 26; also after a failure to find out.
bool AtInputEnd(TTextChannel& channel);
// The same, a failure to find out raised.
bool InputEnded(TTextChannel& channel);
// What LookAfterEndMark found after the 26.
enum TAfterEndMark : uint8_t {
  aeNothing,  // no input that no read delivers: nothing, or only bytes that lose nothing
  aeInput,    // a byte other than 26, CR, LF or 0
  aeUnread,   // from a pipe or a device, EndMarkLookLimit bytes that decide nothing, and
              // the rest not read: such a writer may go on for ever (/dev/zero, `yes ''`)
};
// The most bytes after a 26 that a look reads from a pipe or a device, besides those at hand.
constexpr uint32_t EndMarkLookLimit = 64 * 1024;
// Where the data ended at a byte 26 of the input's own (endMarkLine), whether input that no
// read delivers follows it. Reads on past the 26 only until the first byte that decides, the
// 26 staying the next byte; from a pipe that may wait for its writer, and goes no further
// than EndMarkLookLimit; a disk file is read to its end. A failed read leaves its code
// pending and gives aeNothing.
TAfterEndMark LookAfterEndMark(TTextChannel& channel);
void WriteText(TTextChannel& channel, const AnsiText& text);
// Appends CR LF; a channel that flushes each line then writes it out.
void WriteLineEnd(TTextChannel& channel);
// Writes out what is buffered and closes; on a channel that is not open, sets 103.
void CloseChannel(TTextChannel& channel);
// Raises EInOutError, taking the pending code, with the host's failure that left it: the
// failure of first or, failing that, of second whose code it is; none where neither's is.
[[noreturn]] void RaisePendingIoError(const TTextChannel* first = nullptr,
                                      const TTextChannel* second = nullptr);
// Raises EInOutError when PendingIoError is not 0, taking the code. Inline: it runs a few
// times for every line, and the test alone costs less than the call. Without a channel the
// failure goes without the host's record of it.
inline void RaiseIfIoError() {
  if (PendingIoError != 0) RaisePendingIoError();
}
// Raises the EInOutError of failure, which a platform call of no channel's handed back.
[[noreturn]] void RaiseFailure(const platform::TFailure& failure);
// The same with the failure of the channel whose call left the code.
inline void RaiseIfIoError(const TTextChannel& channel) {
  if (PendingIoError != 0) RaisePendingIoError(&channel);
}
// The same where either channel's call may have left it. Where both failures have the code,
// the input's is the later: after a failed write nothing more is written, while the input is
// read on to the line's end.
inline void RaiseIfIoError(const TTextChannel& input, const TTextChannel& output) {
  if (PendingIoError != 0) RaisePendingIoError(&input, &output);
}

// Sets the long-line size (at least MinLongLineSize), so that the tests can take the
// gathering way with short lines.
void SetLongLineSize(size_t bytes);

// --- Building blocks, declared for the tests ---

// Keeps failure, which a platform call on channel handed back, in the channel record and
// gives its code. Never 0: a failure must not read as success, even where the host left no
// code.
int32_t KeepFailure(TTextChannel& channel, const platform::TFailure& failure);
void SetPendingIoError(int32_t code);
int32_t TakePendingIoError();
// The EInOutError of the pending code, which it takes, with failure where that failure has
// the code.
EInOutError MakeInOutError(const platform::TFailure& failure = {});

int32_t FillBuffer(TTextChannel& channel);
// The fill of a channel whose data have ended: gives nothing and asks the platform nothing.
int32_t EndedFill(TTextChannel& channel);
int32_t DrainBuffer(TTextChannel& channel);

// What ReadChannelChar gives instead of a byte.
constexpr int EndIndication = -1;
int ReadChannelChar(TTextChannel& channel);
bool EnsureInput(TTextChannel& channel);
// Stores at most LineChunkSize bytes of the current line into chunk; gives their count.
uint32_t ReadLineChunk(TTextChannel& channel, char* chunk);
bool EnsureOutput(TTextChannel& channel);
void PutBytes(TTextChannel& channel, const char* bytes, size_t count);
void LineFlush(TTextChannel& channel);

// --- For a caller that works in the buffers themselves (the streaming conversion) ---

// The next run of the current line's text, straight from the buffer: at most limit bytes
// from the cursor, none of them LF, CR or 26. The cursor moves past the run, and past a CR
// that the rules drop; lineEnded tells that the text is complete, its line end (or the 26,
// or the end of the data) left unread. The bytes stay valid until the next operation on
// the channel. A failed fill ends the line, its code pending.
struct TLineRun {
  const char* bytes;
  uint32_t count;
  bool lineEnded;
};
TLineRun TakeLineRun(TTextChannel& channel, uint32_t limit);
// The same in two halves, for a caller that finds the run's end itself as it goes through
// its bytes (steps/steps.h: LineRuleBytes). First the bytes at hand, from the cursor to the
// buffer's end, the buffer refilled when used up: nothing taken yet; lineEnded when no byte
// came (the data ended, or the fill failed, its code pending).
TLineRun LineBytesAtHand(TTextChannel& channel);
// Then the run: the first count bytes at hand, none of them LF, CR or 26, followed by one
// of those or by the end of the bytes at hand. The cursor moves past them, and the byte
// after them is followed by the rules as TakeLineRun follows it. An empty run that is not
// the line's end (a CR dropped) leaves the caller to ask for the bytes at hand again.
TLineRun TakeMeasuredRun(TTextChannel& channel, uint32_t count);

// The current line when it lies whole in the buffer, with its line end (or the 26 that
// ends the data) and no CR to drop: its text starts at the cursor and runs for textLength
// bytes, and endLength bytes of line end follow (2 for CR LF, 1 for LF, 0 before a 26).
struct TWholeLine {
  bool whole;
  uint32_t textLength;
  uint32_t endLength;
};
TWholeLine FindWholeLine(const TTextChannel& channel);
// Consumes the line that FindWholeLine found, its line end too, as reading its text and
// skipping its line end would (a 26 after it confirmed, as they confirm it).
void TakeWholeLine(TTextChannel& channel, const TWholeLine& line);

// Consumes count bytes of whole lines at the cursor, lines of them, each ended by an LF:
// as TakeWholeLine would, line by line.
void TakeWholeLines(TTextChannel& channel, uint32_t count, uint64_t lines);
// True when a writing channel's per-line flush does anything: then each line must be ended
// on its own.
bool FlushesEachLine(const TTextChannel& channel);

// Where count bytes can be put in place at a writing channel's cursor; null when its buffer
// lacks the room (or it is not open for writing).
char* OutputRoom(TTextChannel& channel, size_t count);
// Takes the count bytes put at the cursor as written, as PutBytes would take them: each
// time the buffer fills, capacity bytes are written out and the rest moves to the front.
void CommitBytes(TTextChannel& channel, size_t count);
// Ends the line whose text, count bytes, was put at the cursor, with room after it for the
// line end: as WriteText and WriteLineEnd would, the line end follows, all is taken as
// written and the channel's per-line flush runs.
void CommitLine(TTextChannel& channel, size_t count);
// Writes out the bytes waiting in a writing channel; a failure is left pending.
void DrainOutput(TTextChannel& channel);
