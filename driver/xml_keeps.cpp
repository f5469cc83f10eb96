// vandrel: the input read again as --xml reads it.
#include "driver/xml_keeps.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "driver/declaration.h"
#include "driver/messages.h"
#include "recode/recode.h"
#include "recode/xml_reader.h"
#include "steps/steps.h"

namespace {

// The most bytes of the input at hand, a whole line among them; a longer line is not read.
constexpr size_t BlockSize = 256 * 1024;
// A run of one place recoded to learn what becomes of it, its bytes held at most this many
// at a time (each whole sequence).
constexpr size_t ScratchSize = MostRecodedBytes(BlockSize, true) + RecodeSlack;

// The most bytes of plain lines recoded at a time: what follows a line that holds a replaced
// character is recoded again after it.
constexpr size_t PlainWindow = 1024;

enum TLineKeeps : uint8_t { lkKept, lkLost, lkUnknown };

// The places of one line's text (its line end left out, every line decoding), read
// as the --xml conversion reads them: run by run, each run between two ASCII bytes that may
// change the place. A run is recoded first by default, at the engine's speed; only one in
// which a character has no form of its own is recoded as --xml would recode it there.
// Adds the line's replaced characters to seen.
TLineKeeps CheckLine(TXmlReader& reader, const unsigned char* text, size_t count,
                     const unsigned char* table, char* scratch, uint64_t& seen) {
  size_t i = 0;
  while (i < count) {
    const size_t run = reader.Ordinary(text + i, count - i);
    const char* const bytes = reinterpret_cast<const char*>(text + i);
    uint64_t replaced = 0;
    if (run > 0 && RecodeInto(bytes, run, scratch, table, false, &replaced) == RecodeFailed)
      return lkUnknown;
    seen += replaced;
    if (replaced != 0) {
      TXmlReader here = reader;
      TMisplaced misplaced;
      uint64_t unreferable = 0;
      if (RecodeInto(bytes, run, scratch, table, true, &unreferable, &here, &misplaced) ==
              RecodeFailed ||
          unreferable != 0 || misplaced.count != 0)
        return lkLost;
    }
    i += run;
    if (i < count) reader.Step(text[i++]);  // the ASCII byte after the run
  }
  reader.Step(LF);
  return lkKept;
}

// Reads a line's places alone: it holds no character without a form of its own.
void ScanLine(TXmlReader& reader, const unsigned char* text, size_t count) {
  reader.Scan(text, count);
  reader.Step(LF);
}

uint64_t LongestReread = DefaultLongestReread;

}  // namespace

void SetLongestReread(uint64_t bytes) {
  LongestReread = bytes;
}

TXmlKeeps XmlWouldKeep(platform::THandle input, uint64_t end, uint64_t replaced,
                       uint64_t firstReplaced, const unsigned char* table) {
  platform::TPlatform& host = platform::Platform();
  if (end > LongestReread || !host.CanReadAt(input)) return xkUnknown;
  const std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[BlockSize]);
  const std::unique_ptr<char[]> scratch(new (std::nothrow) char[ScratchSize]);
  if (!block || !scratch) return xkUnknown;
  TXmlReader reader;
  uint64_t linesDone = 0;
  uint64_t seen = 0;  // the replaced characters met again
  for (uint64_t offset = 0; offset < end;) {
    const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(BlockSize, end - offset));
    uint32_t got = 0;
    platform::TFailure failure;  // any failure only leaves the answer unknown
    if (!host.ReadAt(input, offset, block.get(), ask, got, failure) || got == 0) return xkUnknown;
    const bool last = offset + got == end;
    size_t at = 0;
    // The mark is read whole by the first read, which asks for far more.
    if (offset == 0) {
      const std::string_view read(reinterpret_cast<const char*>(block.get()), got);
      at = read.size() - WithoutByteOrderMark(read).size();
    }
    while (at < got) {
      const unsigned char* const line = block.get() + at;
      // Lines from the first that holds a replaced character on that need nothing but the
      // plain rules: recoded many at a time, and read only for their places up to the next
      // line that holds one.
      if (linesDone + 1 >= firstReplaced) {
        const size_t window = std::min<size_t>(got - at, PlainWindow);
        const size_t whole = std::string_view(reinterpret_cast<const char*>(line), window)
                                 .rfind(static_cast<char>(LF)) +
                             1;
        if (whole != 0) {
          TLineEnds lines;
          TPlainReplaced plain;
          plain.firstWanted = false;
          RecodePlainLines(reinterpret_cast<const char*>(line), whole, scratch.get(), table, lines,
                           &plain);
          const uint64_t clean = plain.count != 0 ? plain.linesBefore : lines.count;
          size_t bytes = lines.bytesAfter;
          if (clean != lines.count) {
            bytes = 0;
            for (uint64_t k = 0; k < clean; ++k)
              bytes +=
                  static_cast<const unsigned char*>(std::memchr(line + bytes, LF, whole - bytes)) -
                  (line + bytes) + 1;
          }
          if (clean != 0) {
            // A CR before each LF, as the --xml conversion reads such lines too.
            reader.Scan(line, bytes);
            linesDone += clean;
            at += bytes;
            continue;
          }
        }
      }
      const void* const lf = std::memchr(line, LF, got - at);
      if (lf == nullptr && !last) break;  // read again from its start
      const size_t length = lf == nullptr
                                ? got - at
                                : static_cast<size_t>(static_cast<const unsigned char*>(lf) - line);
      // Its text. The run dropped no CR, so the only one is that of a CR LF; any other
      // would be a line end to --xml, which this reading does not follow.
      const unsigned char* const bytes = line;
      size_t count = length;
      if (count > 0 && line[count - 1] == CR) --count;
      if (std::memchr(line, CR, count) != nullptr) return xkUnknown;
      if (linesDone + 1 < firstReplaced) {
        ScanLine(reader, bytes, count);
      } else {
        switch (CheckLine(reader, bytes, count, table, scratch.get(), seen)) {
          case lkKept:
            // Past the last of them nothing more is to be learnt.
            if (seen == replaced) return xkAll;
            break;
          case lkLost:
            return xkNotAll;
          case lkUnknown:
            return xkUnknown;
        }
      }
      ++linesDone;
      at += length + (lf != nullptr);
    }
    if (at == 0) return xkUnknown;  // a line longer than a block
    offset += at;
  }
  return xkAll;
}
