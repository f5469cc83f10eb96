// vandrel: narrowing of UTF-16 units to Windows-1251 by table, for hosts without Windows.
#pragma once

#include <cstdint>

namespace platform {

// The Windows-1251 byte for one UTF-16 unit: what Windows gives for it (a best-fit
// substitute for many units outside the code page, else '?').
unsigned char NarrowUnitTo1251(char16_t unit);

// The 65,536 bytes of NarrowUnitTo1251, one for each unit: what NarrowTo1251 applies.
const unsigned char* NarrowingTable1251();

// WideCharToMultiByte's contract for code page 1251: one byte per unit; 0 when count is not
// positive or the bytes do not fit capacity.
int32_t NarrowTo1251(const char16_t* units, int32_t count, char* dest, int32_t capacity);

// MultiByteToWideChar's contract for code page 1251: one unit per byte; 0 when count is not
// positive or the units do not fit capacity.
int32_t WidenFrom1251(const char* bytes, int32_t count, char16_t* units, int32_t capacity);

}  // namespace platform
