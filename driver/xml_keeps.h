// vandrel: whether --xml would have kept the characters that the default conversion replaced.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The most bytes of data that are read again: the second reading costs some times the
// conversion's own, and a larger input is left unknown, so that its run stays as fast.
constexpr uint64_t DefaultLongestReread = 4 * 1024 * 1024;
// Sets that size, so that the tests can take the way of a larger input with a small one.
void SetLongestReread(uint64_t bytes);

// What a second reading of the input as XML found.
enum TXmlKeeps : uint8_t {
  xkUnknown,  // not known: the input cannot be read again, is too long, or the reading failed
  xkAll,      // each stood where a reference stands (or a letter composes it)
  xkNotAll,   // one at least stood where --xml replaces it too
};

// Reads the input again, from its start up to end (where its data ended), as the --xml
// conversion reads it, narrowing by table, and tells whether that conversion would have
// replaced nothing. For an input each line of which decoded, and in which no CR was dropped:
// a line that does not decode is no part of what --xml reads, and a lone CR ends a line
// there, so neither is looked for again. Only a file that the host reads at an
// offset is read; a failure to read it, or a line longer than the 256 KiB read at a time,
// leaves it unknown, and is no failure of the run: pending I/O errors stay as they were.
// replaced: how many characters the conversion replaced; firstReplaced: the number of the
// first line that holds one. The reading ends past the last of them.
TXmlKeeps XmlWouldKeep(platform::THandle input, uint64_t end, uint64_t replaced,
                       uint64_t firstReplaced, const unsigned char* table);
