// vandrel: the process-wide out-of-memory failure.
#include "common/exceptions.h"

namespace {
// Built during static initialisation, before the run can need it.
const EOutOfMemory TheOutOfMemory;
}  // namespace

const EOutOfMemory& OutOfMemory() noexcept {
  return TheOutOfMemory;
}
