// vandrel: the map of units with a form of their own in Windows-1251.
#include "recode/unit_map.h"

#include "platform/codepage_1251.h"
#include "platform/platform.h"
#include "steps/steps.h"

namespace {

constexpr int ByteCount = 256;

bool IsSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDFFF;
}

// Only a unit that some byte widens to can narrow back to that byte: the 256 units of the
// bytes are all that need asking. back holds the unit of every byte, there the byte that
// each of those units narrows to.
void Fill(TUnitMap& map, const char16_t* back, const unsigned char* there) {
  for (uint64_t& word : map.exact) word = 0;
  const auto set = [&map](uint32_t unit) { map.exact[unit >> 6] |= uint64_t{1} << (unit & 63); };
  // ASCII and U+0410-U+044F are taken as exact by the steps without a look at the map.
  for (uint32_t unit = 0; unit < 0x80; ++unit) set(unit);
  for (uint32_t unit = 0x0410; unit <= 0x044F; ++unit) set(unit);
  for (int byte = 0; byte < ByteCount; ++byte)
    if (!IsSurrogate(back[byte]) && there[byte] == byte) set(back[byte]);
}

// Zero (no unit exact) until it is first filled, from the POSIX tables or by MakeUnitMap;
// one object throughout, as a recoder keeps its address. Filled by one thread, before use.
TUnitMap Map;
bool Filled = false;

}  // namespace

const TUnitMap& UnitMap() {
  if (!Filled) {
    char all[ByteCount];
    for (int byte = 0; byte < ByteCount; ++byte) all[byte] = static_cast<char>(byte);
    char16_t back[ByteCount];
    platform::WidenFrom1251(all, ByteCount, back, ByteCount);
    unsigned char there[ByteCount];
    for (int byte = 0; byte < ByteCount; ++byte)
      there[byte] = platform::NarrowUnitTo1251(back[byte]);
    Fill(Map, back, there);
    Filled = true;
  }
  return Map;
}

bool MakeUnitMap() {
  platform::TPlatform& host = platform::Platform();
  char all[ByteCount];
  for (int byte = 0; byte < ByteCount; ++byte) all[byte] = static_cast<char>(byte);
  char16_t back[ByteCount];
  if (host.MultiByteToWideChar(all, ByteCount, back, ByteCount) != ByteCount) return false;
  // A surrogate has no form anyway, and next to another it would be read as a pair.
  char16_t asked[ByteCount];
  for (int byte = 0; byte < ByteCount; ++byte)
    asked[byte] = IsSurrogate(back[byte]) ? u'?' : back[byte];
  char there[ByteCount];
  if (host.WideCharToMultiByte(asked, ByteCount, there, ByteCount) != ByteCount) return false;
  Fill(Map, back, reinterpret_cast<const unsigned char*>(there));
  Filled = true;
  ++StepTableChanges;
  return true;
}
