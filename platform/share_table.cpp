// vandrel: the share mode among one process's own handles.
#include "platform/share_table.h"

namespace platform {

// Two readers of one file may coexist; a pair with a writer in it may not. The scan covers the
// whole table, so a conflict is reported even when no slot is free.
TAdmission TShareTable::Admit(const TFileIdentity& identity, bool writing) const {
  bool room = false;
  for (int i = 0; i < Capacity; ++i) {
    const TOpenFile& held = slots_[i];
    if (held.handle == InvalidHandle) {
      room = true;
    } else if ((writing || held.writing) && AliasOf(held.identity, identity) != alNone) {
      return adHeldHere;
    }
  }
  return room ? adAdmitted : adTableFull;
}

// Files held for reading count here as well as those being written.
bool TShareTable::MayMakeFileIn(const TFileIdentity& folder) const {
  for (int i = 0; i < inUse_; ++i)
    if (slots_[i].handle != InvalidHandle && AliasOfNewFile(slots_[i].identity, folder) != alNone)
      return false;
  return true;
}

bool TShareTable::Add(THandle handle, const TFileIdentity& identity, bool writing, int64_t start) {
  for (int i = 0; i < Capacity; ++i) {
    TOpenFile& slot = slots_[i];
    if (slot.handle != InvalidHandle) continue;
    slot.handle = handle;
    slot.identity = identity;
    slot.writing = writing;
    slot.start = start;
    // inUse_ is one past the highest slot ever filled: with slots 0 to 2 taken and 1 removed, the
    // next Add refills 1 and it stays 3.
    if (i >= inUse_) inUse_ = i + 1;
    return true;
  }
  return false;
}

const TOpenFile* TShareTable::Find(THandle handle) const {
  // Free slots carry InvalidHandle, so searching for it would return an empty one as an open file.
  if (handle == InvalidHandle) return nullptr;
  for (int i = 0; i < inUse_; ++i)
    if (slots_[i].handle == handle) return &slots_[i];
  return nullptr;
}

TOpenFile* TShareTable::Find(THandle handle) {
  return const_cast<TOpenFile*>(static_cast<const TShareTable&>(*this).Find(handle));
}

void TShareTable::Remove(THandle handle) {
  for (int i = 0; i < inUse_; ++i)
    if (slots_[i].handle == handle) slots_[i] = TOpenFile();
}

}  // namespace platform
