// vandrel tests: the step sets that the tests take in turn: every level the build and the
// processor have, and the portable level's plain C++ (tests/model.cmake), which a processor
// without SSE2 runs and an x86-64 build would otherwise never test.
#pragma once

#include "steps/steps.h"

extern const TSteps ScalarPortableSteps;

// The levels, then the plain portable steps.
constexpr int TestedStepCount = StepLevelCount + 1;

// Step set k of TestedStepCount, or null where the build or the processor lacks it.
inline const TSteps* TestedSteps(int k) {
  if (k == StepLevelCount) return &ScalarPortableSteps;
  const TStepLevel level = static_cast<TStepLevel>(k);
  return HasStepLevel(level) ? CompiledSteps(level) : nullptr;
}

// Puts step set k in use where there is one, else the best level; gives whether it did.
inline bool UseTestedSteps(int k) {
  const TSteps* steps = TestedSteps(k);
  Steps = steps != nullptr ? steps : CompiledSteps(BestStepLevel());
  return steps != nullptr;
}
