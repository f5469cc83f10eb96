// vandrel: the share mode among one process's own handles, under every identity of a file.
//
// Portable: the identities come from the host, the table judges them, so that the double
// holds its files by the same rules as the POSIX host.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "platform/posix_identity.h"

namespace platform {

// A file that one of the process's handles holds.
struct TOpenFile {
  THandle handle = InvalidHandle;  // InvalidHandle in a free slot
  TFileIdentity identity;          // as it was when opened
  bool writing = false;
  int64_t start = -1;      // reading: the offset of the first byte read; -1 for none
  uint64_t bytesRead = 0;  // reading: the bytes that this handle's reads gave
  // Writing: every byte of the file is this run's (made or emptied by its name, locked), so
  // that it may be cut back.
  bool ownBytes = false;
};

enum TAdmission : uint8_t {
  adAdmitted,
  adHeldHere,  // a handle of ours holds the file, under this name or another, in a way that
               // excludes this open: writing what is held, or anything while it is written
  adTableFull,
};

// A fixed table, so that opening a file never allocates.
class TShareTable {
 public:
  static constexpr int Capacity = 64;

  // Whether the file `identity` may be opened, writing or not, beside the files held.
  TAdmission Admit(const TFileIdentity& identity, bool writing) const;
  // Whether a new file may be made in the folder `folder`: not when its file system lies
  // on a file held (an image, a block device).
  bool MayMakeFileIn(const TFileIdentity& folder) const;
  // Holds the file open at handle; false when the table is full.
  bool Add(THandle handle, const TFileIdentity& identity, bool writing, int64_t start);
  // The entry of handle; null for a handle the table does not hold.
  const TOpenFile* Find(THandle handle) const;
  TOpenFile* Find(THandle handle);
  void Remove(THandle handle);

 private:
  TOpenFile slots_[Capacity];
  int inUse_ = 0;  // no slot at or past this index has ever been used
};

}  // namespace platform
