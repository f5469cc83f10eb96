// vandrel: the hot loops' many-bytes-a-step paths, one set per processor level.
//
// Each level lives in a source of its own, compiled for that level's instructions; the
// best level that both the build and the processor have is chosen once, at start, here.
// The portable level runs anywhere and is the reference the others are tested against.
#pragma once

#include <cstddef>
#include <cstdint>

enum TStepLevel : int { slPortable, slAvx2, slAvx512 };
constexpr int StepLevelCount = 3;

// The most units a decoding step writes past the count it reports; a step runs only while
// that many slots are left below its limit.
constexpr size_t StepUnitSlack = 64;

// The most bytes past its room that recodeRun writes: each destination has this many more,
// left holding anything.
constexpr size_t StepByteSlack = 32;

// The bytes the line-end scan stops at: the only ones that a line rule acts on.
constexpr unsigned char LF = 10;
constexpr unsigned char CR = 13;
constexpr unsigned char EndOfData = 26;  // Ctrl-Z: the data end there
constexpr unsigned char LineRuleBytes[] = {LF, CR, EndOfData};
constexpr bool IsLineRuleByte(unsigned char byte) {
  for (const unsigned char rule : LineRuleBytes)
    if (byte == rule) return true;
  return false;
}

// The lines that a step ended: how many, and where the last of them ended, in its bytes
// and in its destination. A line that a step began and did not end is the caller's to take
// again from there.
struct TLineEnds {
  uint64_t count = 0;
  size_t bytesAfter = 0;
  size_t destAfter = 0;
  // Asked of a step: it may also take a character without a form of its own, as its byte in
  // the table (its substitute), and count it. A step need not; where it does, it tells how
  // many it took in the lines it ended (with the lines before the first of those lines, as
  // count gives them) and in the line it began and did not end.
  bool substitute = false;
  uint64_t replaced = 0;
  uint64_t replacedLinesBefore = 0;
  uint64_t replacedPending = 0;
};
// The line end that a step writes for each line end it takes.
constexpr unsigned char StepLineEnd[] = {CR, LF};
// Every byte that a line rule acts on is a control byte, below the space: a word of ASCII
// without one holds no rule's byte.
constexpr bool RuleBytesAreControls() {
  for (const unsigned char rule : LineRuleBytes)
    if (rule >= 0x20) return false;
  return true;
}
static_assert(RuleBytesAreControls(), "the steps look for the rules' bytes below 20");

struct TSteps {
  TStepLevel level;
  const char* name;
  // The number of bytes at the start of the count bytes that are none of LF, CR and 26.
  uint32_t (*ordinaryRunLength)(const char* bytes, uint32_t count);
  // Decodes and narrows in one pass, from bytes[p] on into dest[n] on, many bytes a step,
  // while the bytes hold nothing but whole sequences that need no rule of the decoder's
  // but the plain one, each one unit: 00-7F, two-byte leads from LeastWholeTwoByteLead
  // with a continuation byte, E1-EF with two (steps/utf8_rule.h). Each unit is
  // narrowed as narrow does. A unit looked up in the table whose bit in exact (one per unit,
  // recode/unit_map.h) is clear ends the step before its sequence: what becomes of a
  // character without a form of its own, and its count, is the one-sequence step's. Advances
  // p and n past what it took and leaves everything else to the decoder's one-sequence step.
  // The step ends before each byte of LineRuleBytes, which the line rules decide; with
  // lines, it takes the line ends that need nothing more (LF, and a CR with the LF after
  // it), each written as CR LF, and counts them in lines. It ends before a CR whose next
  // byte it cannot see. Writes nowhere outside dest[n] to dest[n + length - p +
  // StepByteSlack], with lines dest[n + 2 * (length - p) + StepByteSlack].
  void (*recodeRun)(const unsigned char* bytes, size_t length, size_t& p, char* dest, size_t& n,
                    const unsigned char* table, const uint64_t* exact, TLineEnds* lines);
};

// Counts the changes made in place to a table or map that steps are given; a step that keeps
// anything made from them makes it again after a change.
extern uint32_t StepTableChanges;

// The steps in use; set at start to the best level available.
extern const TSteps* Steps;

// The steps of level when the build has them, else null.
const TSteps* CompiledSteps(TStepLevel level);
// True when the build and the processor both have level.
bool HasStepLevel(TStepLevel level);
// Puts level in use when HasStepLevel(level); gives whether it did. For the tests and the
// micro-benchmark, which take every level in turn.
bool UseStepLevel(TStepLevel level);
// The level chosen at start.
TStepLevel BestStepLevel();

// The level steps, by source.
extern const TSteps PortableSteps;
extern const TSteps Avx2Steps;
extern const TSteps Avx512Steps;
