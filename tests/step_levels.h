// vandrel: runs a test body at every step level that the build and the processor have.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "steps/steps.h"
#include "tests/tested_steps.h"

// Puts each level in use in turn, and the portable level's plain C++ last, named in the
// trace of any failure, and the best level back afterwards. A level the build has and the
// processor lacks is skipped with a word.
template <typename TBody>
void ForEachStepLevel(TBody body) {
  for (int k = 0; k < TestedStepCount; ++k) {
    if (!UseTestedSteps(k)) {
      const TSteps* compiled = CompiledSteps(static_cast<TStepLevel>(k));
      if (compiled != nullptr)
        std::printf("%s steps skipped: this processor lacks them\n", compiled->name);
      continue;
    }
    SCOPED_TRACE(std::string(Steps->name) + " steps");
    body();
  }
  UseStepLevel(BestStepLevel());
}
