// vandrel: the UTF-8 decoder and the narrowing to Windows-1251.
#include "recode/recode.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/platform.h"
#include "steps/steps.h"
#include "steps/utf8_rule.h"

namespace {

// The largest run of units handed to the platform in one call: its counts are 32-bit and
// the capacity allows two bytes a unit. Only a line of over a thousand million units is
// narrowed in more than one call.
constexpr size_t MaxUnitsPerCall = (INT32_MAX - 2) / 2;

// Narrows count units straight into dest, which holds capacity bytes, a platform call per
// MaxUnitsPerCall units (never splitting a surrogate pair); gives the bytes written, or 0
// when any call produced nothing.
size_t NarrowInto(const char16_t* units, size_t count, char* dest, size_t capacity) {
  size_t written = 0;
  while (count > 0) {
    size_t piece = count;
    if (piece > MaxUnitsPerCall) {
      piece = MaxUnitsPerCall;
      if (units[piece - 1] >= 0xD800 && units[piece - 1] <= 0xDBFF) --piece;
    }
    const size_t room = capacity - written;
    const int32_t r = platform::Platform().WideCharToMultiByte(
        units, static_cast<int32_t>(piece), dest + written,
        static_cast<int32_t>(room < INT32_MAX ? room : INT32_MAX));
    if (r <= 0) return 0;
    written += static_cast<size_t>(r);
    units += piece;
    count -= piece;
  }
  return written;
}

constexpr size_t DecodeFailed = SIZE_MAX;

// The most bytes on which the decoding of one sequence depends: a lead, two continuations,
// and the byte after them that makes a four-byte sequence.
constexpr size_t SequenceBytes = 4;

// Decodes from bytes[p] on into units from n on, until the bytes end or fewer than
// StepUnitSlack slots are left below unitLimit; stops only between sequences. Gives the
// new unit count and advances p, or gives DecodeFailed when the bytes are malformed. When
// the line goes on after these bytes (lineEnds false), a sequence that may take bytes
// beyond them is left undecoded: it stops with fewer than SequenceBytes bytes left.
size_t DecodeSome(const unsigned char* bytes, size_t length, size_t& pAt, char16_t* units, size_t n,
                  size_t unitLimit, bool lineEnds = true) {
  const TSteps& steps = *Steps;
  size_t p = pAt;
  while (p < length && n + StepUnitSlack <= unitLimit) {
    // The step takes only sequences that lie whole within the bytes and need no byte after.
    steps.decodeRun(bytes, length, p, units, n, unitLimit);
    if (p == length || n + StepUnitSlack > unitLimit) break;
    if (!lineEnds && length - p < SequenceBytes) break;
    if (!DecodeSequence(bytes, length, p, units, n)) return DecodeFailed;
  }
  pAt = p;
  return n;
}

// Decodes length bytes into units, which has room for length + StepUnitSlack units. Gives
// the number of units, or DecodeFailed when the bytes are malformed.
size_t DecodeUtf8(const unsigned char* bytes, size_t length, char16_t* units) {
  size_t p = 0;
  // Every unit takes at least one byte, so the room never runs short.
  return DecodeSome(bytes, length, p, units, 0, length + StepUnitSlack);
}

// Replaces result with the n units in Windows-1251.
void NarrowUnits(const char16_t* units, size_t n, AnsiText& result) {
  if (n == 0) {
    result.clear();
    return;
  }
  if (n < ScratchUnitLimit) {
    char scratch[ScratchSize];
    const int32_t r = platform::Platform().WideCharToMultiByte(
        units, static_cast<int32_t>(n), scratch, static_cast<int32_t>(ScratchSize));
    result.assign(scratch, r > 0 ? static_cast<size_t>(r) : 0);
    return;
  }
  // Narrowed straight into the result, which may reuse the storage of the line it
  // replaces. Storage too small is given up before the new is taken, so that a long line
  // is never held twice over.
  const size_t size = 2 * (n + 1);
  if (result.capacity() < size) AnsiText().swap(result);
  result.clear();
  result.resize(size);
  result.resize(NarrowInto(units, n, &result[0], result.size()));
}

// Storage for the units of one line at a time, kept from line to line.
class TUnitStore {
 public:
  // Room for count units; what it held before is gone.
  char16_t* Reserve(size_t count) {
    if (count > capacity_) {
      units_.reset();  // the old storage goes before the new is taken
      capacity_ = 0;
      units_.reset(new char16_t[count]);
      capacity_ = count;
    }
    return units_.get();
  }
  void Release() {
    units_.reset();
    capacity_ = 0;
  }

 private:
  std::unique_ptr<char16_t[]> units_;
  size_t capacity_ = 0;
};

// The units live in storage kept from line to line, never zero-filled: a line's worth for
// a line of up to PieceUnits bytes, a piece's worth (PieceUnits) for a longer one.
thread_local TUnitStore LineUnits;

size_t PieceUnits = DefaultPieceUnits;
// Each piece takes at least one decoding step after a held unit.
static_assert(MinPieceUnits >= 2 * StepUnitSlack, "a piece must hold a step and more");

bool IsHighSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

// A line of more than PieceUnits bytes. Its text in Windows-1251 is never longer than its
// UTF-8, so it is recoded in place: each piece of units overwrites bytes already decoded,
// and the line is never held twice.
void RecodeLongLine(AnsiText& line) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(line.data());
  const size_t length = line.size();
  char16_t* units = LineUnits.Reserve(PieceUnits);
  // A malformed line makes no platform call, so the whole line is known to decode before
  // its first piece is narrowed.
  size_t pieces = 0;
  size_t n = 0;
  for (size_t p = 0; p < length; ++pieces) {
    n = DecodeSome(bytes, length, p, units, 0, PieceUnits);
    if (n == DecodeFailed) {
      line.clear();
      return;
    }
  }
  if (pieces == 1) {  // its units are at hand: narrowed as any shorter line's
    NarrowUnits(units, n, line);
    return;
  }
  size_t p = 0;
  size_t written = 0;
  size_t held = 0;  // a high surrogate kept for the next piece, so no pair is split
  while (p < length) {
    n = DecodeSome(bytes, length, p, units, held, PieceUnits);
    const size_t count = p < length && IsHighSurrogate(units[n - 1]) ? n - 1 : n;
    // The bytes from written up to p are decoded and free; at most one byte a unit
    // goes there, and more than fits makes the line empty, as it would in one call.
    const size_t room = p - written;
    const int32_t r = platform::Platform().WideCharToMultiByte(
        units, static_cast<int32_t>(count), &line[written],
        static_cast<int32_t>(room < INT32_MAX ? room : INT32_MAX));
    if (r <= 0) {
      line.clear();
      return;
    }
    written += static_cast<size_t>(r);
    held = n - count;
    if (held != 0) units[0] = units[n - 1];
  }
  line.resize(written);
}

}  // namespace

WideText WidenUtf8(const AnsiText& line) {
  const size_t length = line.size();
  if (length == 0) return WideText();
  WideText units(length + StepUnitSlack, u'\0');
  const size_t n =
      DecodeUtf8(reinterpret_cast<const unsigned char*>(line.data()), length, &units[0]);
  if (n == DecodeFailed) return WideText();
  units.resize(n);
  return units;
}

void NarrowToAnsi(const WideText& units, AnsiText& result) {
  NarrowUnits(units.data(), units.size(), result);
}

void ReleaseRecodeStorage() {
  LineUnits.Release();
}

void SetRecodePieceUnits(size_t units) {
  PieceUnits = units < MinPieceUnits ? MinPieceUnits : units;
}

void RecodeLine(AnsiText& line) {
  const size_t length = line.size();
  if (length > PieceUnits) {
    RecodeLongLine(line);
    return;
  }
  size_t n = 0;
  char16_t* units = nullptr;
  if (length != 0) {
    units = LineUnits.Reserve(length + StepUnitSlack);
    n = DecodeUtf8(reinterpret_cast<const unsigned char*>(line.data()), length, units);
    if (n == DecodeFailed) n = 0;
  }
  NarrowUnits(units, n, line);
}

size_t TLineRecoder::Recode(const unsigned char* bytes, size_t length, size_t& p, bool lineEnds,
                            char* dest) {
  if (dest == nullptr) {
    // Only checked: recoded all the same, a scratch area's worth at a time, as that takes
    // the fastest way through the decoder.
    char scratch[ScratchBytes + RecodeSlack];
    while (p < length) {
      const bool last = length - p <= ScratchBytes;
      const size_t from = p;
      RecodeTo(bytes, last ? length : p + ScratchBytes, p, last && lineEnds, scratch);
      if (failed_) return 0;
      if (p == from) break;  // the rest may belong to a sequence that goes on in the next piece
    }
    return 0;
  }
  return RecodeTo(bytes, length, p, lineEnds, dest);
}

size_t TLineRecoder::RecodeTo(const unsigned char* bytes, size_t length, size_t& p, bool lineEnds,
                              char* dest) {
  const TSteps& steps = *Steps;
  size_t written = 0;
  while (p < length) {
    // The step takes the sequences that need no rule but the plain one, the decoder's own
    // step each other sequence, its units narrowed by the same table.
    steps.recodeRun(bytes, length, p, dest, written, table_);
    if (p == length || (!lineEnds && length - p < SequenceBytes)) break;
    char16_t units[2];
    size_t n = 0;
    if (!DecodeSequence(bytes, length, p, units, n)) {
      failed_ = true;
      return 0;
    }
    for (size_t k = 0; k < n; ++k) dest[written++] = static_cast<char>(table_[units[k]]);
  }
  return written;
}

size_t TLineRecoder::Take(const char* piece, size_t count, char* dest) {
  if (failed_) return 0;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(piece);
  size_t written = 0;
  size_t p = 0;
  if (held_ > 0) {
    // The held bytes and the first of these decide the sequences that the held bytes start.
    unsigned char joined[2 * SequenceBytes];
    std::memcpy(joined, heldBytes_, held_);
    const size_t added = count < SequenceBytes ? count : SequenceBytes;
    std::memcpy(joined + held_, bytes, added);
    size_t q = 0;
    written = Recode(joined, held_ + added, q, false, dest);
    if (failed_) return 0;
    if (q < held_) {  // the piece was too short to decide them: all of it is held too
      held_ = held_ + added - q;
      std::memmove(heldBytes_, joined + q, held_);
      return written;
    }
    p = q - held_;
    held_ = 0;
  }
  written += Recode(bytes, count, p, false, dest != nullptr ? dest + written : nullptr);
  if (failed_) return 0;
  held_ = count - p;
  std::memcpy(heldBytes_, bytes + p, held_);
  return written;
}

size_t TLineRecoder::Finish(char* dest) {
  if (failed_) return 0;
  size_t p = 0;
  const size_t written = Recode(heldBytes_, held_, p, true, dest);
  held_ = 0;
  return failed_ ? 0 : written;
}

size_t RecodeInto(const char* bytes, size_t count, char* dest, const unsigned char* table) {
  TLineRecoder recoder(table);
  size_t p = 0;
  const size_t written =
      recoder.Recode(reinterpret_cast<const unsigned char*>(bytes), count, p, true, dest);
  return recoder.Failed() ? RecodeFailed : written;
}
