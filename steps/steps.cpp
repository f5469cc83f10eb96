// vandrel: the one place where the step level is chosen.
#include "steps/steps.h"

namespace {

bool ProcessorHas(TStepLevel level) {
#if (defined(VANDREL_STEPS_AVX2) || defined(VANDREL_STEPS_AVX512)) && defined(__GNUC__)
  // __builtin_cpu_supports also checks that the system saves the wide registers.
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                    __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  switch (level) {
    case slPortable:
      return true;
    case slAvx2:
      return avx2;
    case slAvx512:
      return avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
             __builtin_cpu_supports("avx512vbmi2");
  }
  return false;
#else
  return level == slPortable;
#endif
}

const TSteps* Best() {
  const TSteps* best = &PortableSteps;
  for (int level = 0; level < StepLevelCount; ++level) {
    if (HasStepLevel(static_cast<TStepLevel>(level)))
      best = CompiledSteps(static_cast<TStepLevel>(level));
  }
  return best;
}

const TSteps* const Chosen = Best();

}  // namespace

uint32_t StepTableChanges = 0;

// The portable steps until the choice is made, so that no caller ever finds none.
const TSteps* Steps = &PortableSteps;

namespace {
const bool ChoiceMade = (Steps = Chosen, true);
}  // namespace

const TSteps* CompiledSteps(TStepLevel level) {
  switch (level) {
    case slPortable:
      return &PortableSteps;
#ifdef VANDREL_STEPS_AVX2
    case slAvx2:
      return &Avx2Steps;
#endif
#ifdef VANDREL_STEPS_AVX512
    case slAvx512:
      return &Avx512Steps;
#endif
    default:
      return nullptr;
  }
}

bool HasStepLevel(TStepLevel level) {
  return CompiledSteps(level) != nullptr && ProcessorHas(level);
}

bool UseStepLevel(TStepLevel level) {
  if (!HasStepLevel(level)) return false;
  Steps = CompiledSteps(level);
  return true;
}

TStepLevel BestStepLevel() {
  return Chosen->level;
}
