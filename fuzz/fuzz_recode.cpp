// vandrel: fuzzes the line recoding against the tests' model of it.
//
// Any bytes, as one line: the one pass and the recoder in pieces must give what the model
// gives (tests/reference_model.h), byte for byte and count for count, in both modes, at
// every step level. Lines of 2046 units
// and more take the second capacity rule. The one pass by the narrowing table must give the
// same, whole or in pieces split where the bytes say, and fail where the reference fails.
// The same bytes as many lines: the plain lines that RecodePlainLines takes must be the
// portable level's and the plain model's (tests/plain_lines_reference.h), within the room;
// where it replaces, the lines it takes must be RecodeInto's, line by line, at every level.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "recode/recode.h"
#include "recode/unit_map.h"
#include "steps/steps.h"
#include "tests/plain_lines_reference.h"
#include "tests/reference_model.h"
#include "tests/tested_steps.h"

namespace {

// The plain lines that RecodePlainLines takes at the level in use (replacing where replaced
// is given), from storage of the bytes' own size into exactly the room it is promised; aborts
// on a write past it.
TPlainLines PlainLinesOf(const std::string& bytes, const unsigned char* table,
                         TPlainReplaced* replaced = nullptr) {
  std::vector<char> input(bytes.begin(), bytes.end());
  const size_t room = 2 * bytes.size() + RecodeSlack;
  std::vector<char> dest(room + 16, '\xEE');
  TLineEnds lines;
  RecodePlainLines(input.data(), input.size(), dest.data(), table, lines, replaced);
  for (size_t k = room; k < dest.size(); ++k)
    if (dest[k] != '\xEE') std::abort();
  if (lines.bytesAfter > bytes.size() || lines.destAfter > 2 * bytes.size()) std::abort();
  return {lines.count, lines.bytesAfter, std::string(dest.data(), lines.destAfter)};
}

// The step itself from bytes[from] on with lines asked for: where it stops and what it wrote.
TPlainRun PlainRunOf(const std::string& bytes, size_t from, const unsigned char* table) {
  std::vector<unsigned char> input(bytes.begin(), bytes.end());
  const size_t room = 2 * (bytes.size() - from) + StepByteSlack;
  std::vector<char> dest(room + 16, '\xEE');
  size_t p = from;
  size_t n = 0;
  TLineEnds lines;
  Steps->recodeRun(input.data(), input.size(), p, dest.data(), n, table, UnitMap().exact, &lines);
  for (size_t k = room; k < dest.size(); ++k)
    if (dest[k] != '\xEE') std::abort();
  if (n > room || lines.destAfter > n) std::abort();
  TPlainRun run;
  run.p = p;
  run.out.assign(dest.data(), n);
  run.lines = {lines.count, lines.bytesAfter, std::string(dest.data(), lines.destAfter)};
  return run;
}

// The lines that RecodePlainLines takes where it replaces, held to RecodeInto line by line:
// each taken line is what RecodeInto makes of its text and CR LF, the counts are the sum of
// its counts, with the first line that holds one. Aborts where they differ.
TPlainLines ReplacingLinesOf(const std::string& bytes, const unsigned char* table) {
  TPlainReplaced replaced;
  const TPlainLines taken = PlainLinesOf(bytes, table, &replaced);
  std::string out;
  uint64_t count = 0;
  uint64_t linesBefore = 0;
  uint64_t line = 0;
  for (size_t at = 0; at < taken.bytesAfter; ++line) {
    const size_t end = bytes.find('\n', at);
    if (end == std::string::npos || end >= taken.bytesAfter) std::abort();
    const size_t textEnd = end > at && bytes[end - 1] == '\r' ? end - 1 : end;
    std::vector<char> into(textEnd - at + RecodeSlack);
    uint64_t inLine = 0;
    const size_t written =
        RecodeInto(bytes.data() + at, textEnd - at, into.data(), table, false, &inLine);
    if (written == RecodeFailed) std::abort();
    out.append(into.data(), written);
    out += "\r\n";
    if (inLine != 0 && count == 0) linesBefore = line;
    count += inLine;
    at = end + 1;
  }
  if (line != taken.count || out != taken.out) std::abort();
  if (replaced.count != count || (count != 0 && replaced.linesBefore != linesBefore)) std::abort();
  return taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* const bytes = reinterpret_cast<const char*>(data);
  const std::string text(bytes, size);
  uint64_t expectedCount[2] = {0, 0};
  bool fails = false;
  const AnsiText expected = model::RecodeLine(text, false, expectedCount[0], fails);
  const AnsiText expectedWithReferences = model::RecodeLine(text, true, expectedCount[1], fails);
  std::u16string units;
  model::WidenUtf8(text, units);
  for (const char16_t unit : units) {
    const unsigned char byte = NarrowingTable()[unit];
    // Other units may come out as ASCII look-alikes (é as e), but never as markup or a
    // control byte.
    const bool markup = byte == '<' || byte == '>' || byte == '&' || byte == '"' || byte == '\'';
    const bool control = byte < 0x20 || byte == 0x7F;
    if ((markup || control) && unit != byte) std::abort();
  }
  const unsigned char* const table = NarrowingTable();
  std::string fault;
  const TPlainLines plain = ReferencePlainLines(text, table, fault);
  if (!fault.empty()) std::abort();
  const size_t from = size > 0 ? data[0] % size : 0;
  const TPlainRun run = ReferencePlainRun(text, from, table);
  std::optional<TPlainLines> portable;
  std::optional<TPlainLines> replacing;
  // Every step level.
  for (int level = 0; level < TestedStepCount; ++level) {
    if (!UseTestedSteps(level)) continue;
    // The plain lines, the same at every level and the model's.
    const TPlainLines taken = PlainLinesOf(text, table);
    if (!portable) portable = taken;
    if (!(taken == *portable) || !(taken == plain)) std::abort();
    // Where it replaces, the same at every level, and never fewer lines.
    const TPlainLines whole = ReplacingLinesOf(text, table);
    if (!replacing) replacing = whole;
    if (!(whole == *replacing) || whole.count < taken.count) std::abort();
    const TPlainRun ran = PlainRunOf(text, from, table);
    if (ran.p != run.p || ran.out != run.out || !(ran.lines == run.lines)) std::abort();
    // The one pass, into room of exactly the line's size and the slack, and not past it.
    std::vector<char> room(size + RecodeSlack + 16, '\xEE');
    const size_t written = RecodeInto(bytes, size, room.data(), table);
    for (size_t k = size + RecodeSlack; k < room.size(); ++k)
      if (room[k] != '\xEE') std::abort();
    if (fails != (written == RecodeFailed)) std::abort();
    if (!fails && AnsiText(room.data(), written) != expected) std::abort();
    // In pieces of 1 to 8 bytes, their sizes taken from the line's own bytes.
    TLineRecoder recoder(table);
    recoder.Start();
    AnsiText pieces;
    for (size_t at = 0, k = 0; at < size; ++k) {
      const size_t count = std::min<size_t>(size - at, data[k % size] % 8 + 1);
      std::vector<char> place(count + TLineRecoder::HeldLimit + RecodeSlack);
      pieces.append(place.data(), recoder.Take(bytes + at, count, place.data()));
      at += count;
    }
    char last[TLineRecoder::FinishRoom];
    pieces.append(last, recoder.Finish(last));
    if (fails != recoder.Failed()) std::abort();
    if (!fails && pieces != expected) std::abort();
    // Both modes: the one pass and the pieces give the model's bytes and count.
    for (const bool references : {false, true}) {
      const AnsiText& held = references ? expectedWithReferences : expected;
      const uint64_t heldCount = expectedCount[references];
      std::vector<char> into(MostRecodedBytes(size, references) + RecodeSlack + 16, '\xEE');
      uint64_t intoCount = 0;
      const size_t got = RecodeInto(bytes, size, into.data(), table, references, &intoCount);
      for (size_t k = into.size() - 16; k < into.size(); ++k)
        if (into[k] != '\xEE') std::abort();
      if (fails != (got == RecodeFailed)) std::abort();
      if (!fails && (AnsiText(into.data(), got) != held || intoCount != heldCount)) std::abort();
      TLineRecoder split(table, references);
      split.Start();
      AnsiText parts;
      for (size_t at = 0, k = 0; at < size; ++k) {
        const size_t count = std::min<size_t>(size - at, data[(k + 1) % size] % 9 + 1);
        std::vector<char> place(split.RoomFor(count));
        parts.append(place.data(), split.Take(bytes + at, count, place.data()));
        at += count;
      }
      parts.append(last, split.Finish(last));
      if (fails != split.Failed()) std::abort();
      if (!fails && (parts != held || split.Replaced() != heldCount)) std::abort();
    }
  }
  return 0;
}
