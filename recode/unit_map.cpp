// vandrel: the map of units with a form of their own in Windows-1251.
#include "recode/unit_map.h"

#include "platform/codepage_1251.h"
#include "platform/platform.h"
#include "steps/steps.h"

namespace {

constexpr uint32_t UnitCount = 0x10000;

bool IsSurrogate(uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDFFF;
}

// Sets the bit of each unit whose byte converts back to it; bytes holds the byte of every
// unit, back the unit of every byte.
void Fill(TUnitMap& map, const unsigned char* bytes, const char16_t* back) {
  for (uint64_t& word : map.exact) word = 0;
  for (uint32_t unit = 0; unit < UnitCount; ++unit) {
    // ASCII and U+0410-U+044F are taken as exact by the steps without a look at the map.
    const bool plain = unit < 0x80 || (unit >= 0x0410 && unit <= 0x044F);
    if (plain || (!IsSurrogate(unit) && back[bytes[unit]] == unit))
      map.exact[unit >> 6] |= uint64_t{1} << (unit & 63);
  }
}

TUnitMap TableMap() {
  TUnitMap map;
  char16_t back[256];
  char all[256];
  for (int byte = 0; byte < 256; ++byte) all[byte] = static_cast<char>(byte);
  platform::WidenFrom1251(all, 256, back, 256);
  Fill(map, platform::NarrowingTable1251(), back);
  return map;
}

TUnitMap& Current() {
  static TUnitMap map = TableMap();
  return map;
}

// The storage of one making, kept out of the heap: a run makes its map before anything else
// can fail for lack of storage, and the tests count each allocation of a run.
char16_t EveryUnit[UnitCount];
unsigned char EveryByte[UnitCount];

}  // namespace

const TUnitMap& UnitMap() {
  return Current();
}

bool MakeUnitMap() {
  platform::TPlatform& host = platform::Platform();
  for (uint32_t unit = 0; unit < UnitCount; ++unit) EveryUnit[unit] = static_cast<char16_t>(unit);
  // One call for every unit; the surrogates among them, paired or not, have no form anyway.
  const int32_t count = static_cast<int32_t>(UnitCount);
  if (host.WideCharToMultiByte(EveryUnit, count, reinterpret_cast<char*>(EveryByte), count) !=
      count)
    return false;
  char all[256];
  for (int byte = 0; byte < 256; ++byte) all[byte] = static_cast<char>(byte);
  char16_t back[256];
  if (host.MultiByteToWideChar(all, 256, back, 256) != 256) return false;
  Fill(Current(), EveryByte, back);
  ++StepTableChanges;
  return true;
}
