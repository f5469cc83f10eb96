// vandrel: UTF-16 names as UTF-8 bytes and back, for a host whose names are UTF-16.
//
// Windows hands over its command line and takes file names as UTF-16, of which the ANSI
// forms keep only what the code page has (best-fit look-alikes for the rest). The driver
// takes words as bytes: UTF-8 carries every character. A name may hold an unpaired
// surrogate, which UTF-8 proper cannot: it is written as the three bytes its value would
// take, so that every name comes back unit for unit.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// The bytes that EncodeUtf8 makes of count units.
size_t Utf8Length(const char16_t* units, size_t count);
// Writes the UTF-8 of count units to dest, which holds Utf8Length of them; gives that count.
size_t EncodeUtf8(const char16_t* units, size_t count, char* dest);
// Decodes bytes as EncodeUtf8 makes them (the shortest form of each value, unpaired
// surrogates in three bytes) into at most capacity units of dest, giving their count
// through count. False for bytes EncodeUtf8 never makes, or more units than capacity.
bool DecodeUtf8(std::string_view bytes, char16_t* dest, size_t capacity, size_t& count);

}  // namespace platform
