// vandrel: whether the hot loops may take the processor's wide vector steps.
#include "common/processor.h"

namespace {

bool ProcessorHasWideSteps() {
#ifdef VANDREL_WIDE_STEPS
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi2");
#else
  return false;
#endif
}

const bool HasWideSteps = ProcessorHasWideSteps();

}  // namespace

bool UseWideSteps = HasWideSteps;

bool AllowWideSteps(bool allowed) {
  UseWideSteps = allowed && HasWideSteps;
  return UseWideSteps;
}
