// vandrel: runs a test body at every step level that the build and the processor have.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "steps/steps.h"

// Puts each level in use in turn, named in the trace of any failure, and the best level
// back afterwards. A level the build has and the processor lacks is skipped with a word.
template <typename TBody>
void ForEachStepLevel(TBody body) {
  for (int k = 0; k < StepLevelCount; ++k) {
    const TStepLevel level = static_cast<TStepLevel>(k);
    if (!UseStepLevel(level)) {
      if (CompiledSteps(level) != nullptr)
        std::printf("%s steps skipped: this processor lacks them\n", CompiledSteps(level)->name);
      continue;
    }
    SCOPED_TRACE(std::string(Steps->name) + " steps");
    body();
  }
  UseStepLevel(BestStepLevel());
}
