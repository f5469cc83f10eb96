// vandrel: whether the hot loops may take the processor's wide vector steps.
#pragma once

#if defined(__GNUC__) && defined(__x86_64__)
// The wide steps are compiled in: AVX-512 (F, BW, VL, VBMI2), chosen at run time.
#define VANDREL_WIDE_STEPS 1
#endif

// True while the wide steps are used: the processor has them and nothing turned them off.
extern bool UseWideSteps;

// Lets the hot loops use the processor's wide steps, where it has them (the default), or
// not; gives whether they now do. For the tests, which take both ways.
bool AllowWideSteps(bool allowed);
