// vandrel: buffered, line-oriented file channels that leave I/O failures as a pending code.
//
// No operation here raises on an I/O failure: it leaves a code in PendingIoError, and the
// caller's RaiseIfIoError turns it into an EInOutError. A success never clears the code; a
// later failure overwrites an earlier one. Bytes pass through unchanged.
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

// styleFlags bits. Every channel carries sfCrLf: a written line end is CR LF and the
// byte 26 ends the input data.
enum TStyleFlag : uint16_t { sfCrLf = 0x0001 };

// What binding copies into styleFlags; nothing changes it.
extern uint8_t DefaultChannelStyle;

// The codes the channel sets itself; the platform's own codes are passed on unchanged.
enum TChannelError : int32_t {
  ceNotBound = 102,   // an open on a channel that was never bound
  ceNotOpen = 103,    // a close or line flush on a channel that is not open
  ceNotInput = 104,   // a read on a channel not open for reading
  ceNotOutput = 105,  // a write on a channel not open for writing; a handle of unknown kind
};

constexpr uint32_t ChannelBufferSize = 128;
constexpr uint32_t ChannelNameSize = 260;  // 259 bytes of path and the 0 byte
constexpr uint32_t LineChunkSize = 255;
// A line's text grows in place up to this size; a longer one is gathered in blocks of it.
constexpr size_t DefaultLongLineSize = 2 * 1024 * 1024;
// A gathering block holds at least one chunk.
constexpr size_t MinLongLineSize = LineChunkSize;

struct TTextChannel;
// A routine slot: 0 for success, otherwise the error code.
using TChannelOp = int32_t (*)(TTextChannel&);

// A record that is all zero is a channel that was never bound.
struct TTextChannel {
  platform::THandle osHandle;
  uint16_t channelMode;
  uint16_t styleFlags;
  uint32_t capacity;
  uint32_t cursorIndex;  // reading: next byte to deliver; writing: bytes waiting
  uint32_t fillEnd;      // reading: valid bytes in the buffer; writing: 0
  char* bufferData;
  TChannelOp openOp;
  TChannelOp transferOp;
  TChannelOp flushOp;
  TChannelOp closeOp;
  unsigned char userArea[32];
  char fileName[ChannelNameSize];
  char ownBuffer[ChannelBufferSize];
};

// The calling thread's pending I/O error code; 0 when nothing failed.
extern thread_local int32_t PendingIoError;

// One row of IoErrorTexts.
struct TErrorRec {
  int32_t errCode;
  std::string_view errText;
};

// The texts of the codes that have one; every other code reads "I/O error <code>".
extern const TErrorRec IoErrorTexts[7];

// --- What callers use ---

// Makes the channel bound and closed. A path that does not fit fileName, or that holds a
// 0 byte, is not stored, and the channel's opens then fail with code 3.
void BindChannel(TTextChannel& channel, const AnsiText& path);
void OpenChannelForReading(TTextChannel& channel);
// Creates the file, or empties an existing one, and opens it for writing.
void OpenChannelForWriting(TTextChannel& channel);
// Replaces text with the rest of the current line, without its line end or any CR. The
// line end stays unread. Raises std::bad_alloc when the text cannot be held.
void ReadLineText(TTextChannel& channel, AnsiText& text);
// Looks at the rest of the current line without consuming it: reads on into the buffer,
// after the bytes it holds, until it holds an LF, a 26 or the end of the data, or is full.
// Gives the line's bytes from the reading position to its LF or 26, CRs included, or to
// the buffer's end: at most ChannelBufferSize bytes. What it read stays for the reads that
// follow. A failed read leaves its code pending.
std::string_view PeekLine(TTextChannel& channel);
// Consumes input up to and including the next LF.
void SkipLineEnd(TTextChannel& channel);
// True when no byte is left or the next byte is 26; also after a failure to find out.
bool AtInputEnd(TTextChannel& channel);
void WriteText(TTextChannel& channel, const AnsiText& text);
// Appends CR LF, then runs the channel's per-line flush.
void WriteLineEnd(TTextChannel& channel);
// Writes out what is buffered and closes; on a channel that is not open, sets 103.
void CloseChannel(TTextChannel& channel);
// Raises EInOutError when PendingIoError is not 0, taking the code.
void RaiseIfIoError();

// Sets the long-line size (at least MinLongLineSize), so that the tests can take the
// gathering way with short lines.
void SetLongLineSize(size_t bytes);

// --- Building blocks, declared for the tests ---

void SetPendingIoError(int32_t code);
int32_t TakePendingIoError();
EInOutError MakeInOutError();

int32_t StandardOpen(TTextChannel& channel);
int32_t FillBuffer(TTextChannel& channel);
// The fill of a channel whose data have ended: gives nothing and asks the platform nothing.
int32_t EndedFill(TTextChannel& channel);
int32_t DrainBuffer(TTextChannel& channel);
int32_t ReleaseHandle(TTextChannel& channel);
int32_t NoOperation(TTextChannel& channel);

// What ReadChannelChar gives instead of a byte.
constexpr int EndIndication = -1;
int ReadChannelChar(TTextChannel& channel);
bool EnsureInput(TTextChannel& channel);
// Stores at most LineChunkSize bytes of the current line into chunk; gives their count.
uint32_t ReadLineChunk(TTextChannel& channel, char* chunk);
bool EnsureOutput(TTextChannel& channel);
void PutBytes(TTextChannel& channel, const char* bytes, size_t count);
void LineFlush(TTextChannel& channel);
