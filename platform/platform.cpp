// vandrel: the switch between the host platform and a test's replacement.
#include "platform/platform.h"

namespace platform {

namespace {
TPlatform* replacementPlatform = nullptr;
}  // namespace

TPlatform& Platform() {
  return replacementPlatform != nullptr ? *replacementPlatform : HostPlatform();
}

TPlatform* ReplacePlatform(TPlatform* replacement) {
  TPlatform* previous = replacementPlatform;
  replacementPlatform = replacement;
  return previous;
}

}  // namespace platform
