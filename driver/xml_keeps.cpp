// vandrel: the input read again as --xml reads it.
#include "driver/xml_keeps.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string_view>

#include "driver/messages.h"
#include "recode/recode.h"
#include "recode/xml_reader.h"
#include "steps/steps.h"

namespace {

constexpr uint32_t BlockSize = 64 * 1024;

// The lines as the conversion takes them: an LF ends one, a CR is dropped, line 1 loses
// its byte-order mark. A line that does not decode is no part of the document.
class TKeepCheck {
 public:
  explicit TKeepCheck(const unsigned char* table) : recoder_(table, true) {
    recoder_.SetReader(&reader_);
    recoder_.Start();
  }
  // Takes count bytes; false once a character is known to be replaced.
  bool Take(const char* bytes, size_t count) {
    while (count > 0) {
      const uint32_t ask = static_cast<uint32_t>(std::min<size_t>(count, UINT32_MAX));
      const size_t run = Steps->ordinaryRunLength(bytes, ask);
      if (run > 0) recoder_.Take(bytes, run, nullptr);
      if (run == count) break;
      if (static_cast<unsigned char>(bytes[run]) == LF && !EndLine()) return false;
      bytes += run + 1;  // a CR, or the data's end is past these bytes
      count -= run + 1;
    }
    return true;
  }
  // The last line, without an LF.
  bool Finish() { return EndLine(); }

 private:
  bool EndLine() {
    recoder_.Finish(nullptr);
    if (recoder_.Failed()) {
      recoder_.Revert();
    } else if (recoder_.Replaced() != 0 || recoder_.Misplaced().count != 0) {
      return false;
    }
    reader_.Step(LF);
    recoder_.Start();
    return true;
  }

  TXmlReader reader_;
  TLineRecoder recoder_;
};

}  // namespace

TXmlKeeps XmlWouldKeep(platform::THandle input, uint64_t end, const unsigned char* table) {
  platform::TPlatform& host = platform::Platform();
  if (!host.CanReadAt(input)) return xkUnknown;
  const std::unique_ptr<char[]> block(new (std::nothrow) char[BlockSize]);
  if (!block) return xkUnknown;
  TKeepCheck check(table);
  for (uint64_t offset = 0; offset < end;) {
    const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(BlockSize, end - offset));
    uint32_t got = 0;
    if (!host.ReadAt(input, offset, block.get(), ask, got) || got == 0) return xkUnknown;
    std::string_view bytes(block.get(), got);
    // The mark is read whole by the first read, which asks for far more.
    if (offset == 0 && bytes.substr(0, ByteOrderMark.size()) == ByteOrderMark)
      bytes.remove_prefix(ByteOrderMark.size());
    offset += got;
    if (!check.Take(bytes.data(), bytes.size())) return xkNotAll;
  }
  return check.Finish() ? xkAll : xkNotAll;
}
