// vandrel: whether --xml would have kept the characters that the default conversion replaced.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// What a second reading of the input as XML found.
enum TXmlKeeps : uint8_t {
  xkUnknown,  // not known: the input cannot be read again, or the reading failed
  xkAll,      // each stood where a reference stands (or a letter composes it)
  xkNotAll,   // one at least stood where --xml replaces it too
};

// Reads the input again, from its start up to end (where its data ended), as the --xml
// conversion reads it, narrowing by table, and tells whether that conversion would have
// replaced nothing. Only a file that the host reads at an offset is read; a failure to
// read it is no failure of the run, and pending I/O errors are left as they were.
TXmlKeeps XmlWouldKeep(platform::THandle input, uint64_t end, const unsigned char* table);
