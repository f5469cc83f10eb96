// vandrel: how fast one line is recoded, in bytes of UTF-8 per second.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/codepage_1251.h"
#include "recode/recode.h"
#include "recode/unit_map.h"
#include "steps/steps.h"

namespace {

// About 200 bytes each, the length of a typical line of business XML.
const std::string AsciiLine =
    R"(    <Item Number="239" Unit="pcs" Quantity="166" Price="90152.88">Cartridge HP CF283A, )"
    R"(delivery to warehouse 12</Item><Sum Currency="RUB" Rate="20%">763052.47</Sum>)";
// Two-byte letters and one-byte spaces, nothing else: the Windows-1251 form is little more than
// half as long as this input.
const std::string CyrillicLine =
    "Поставка согласно договору с обществом с ограниченной ответственностью Ромашка "
    "выполнена полностью без замечаний";
// Sequences of one, two and three bytes in a single line: ASCII markup, Cyrillic letters with «
// and », then — and № at three bytes each.
const std::string MixedLine =
    R"(    <Строка НомСтр="239" ЕдИзм="усл. ед." Количество="166" Цена="90152.88">)"
    "Картридж HP CF283A — № 12 «Восток»</Строка>";

// A line in one pass by the narrowing table, as the conversion recodes it; at the given
// step level, or skipped where this processor or build lacks it.
void RecodeOnePass(benchmark::State& state, const std::string& source, TStepLevel level) {
  if (!UseStepLevel(level)) {
    state.SkipWithError("this processor or build lacks the level");
    return;
  }
  std::string dest(source.size() + RecodeSlack, '\0');
  const unsigned char* table = NarrowingTable();
  for (auto _ : state) {
    benchmark::DoNotOptimize(RecodeInto(source.data(), source.size(), &dest[0], table));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
  state.counters["line_bytes"] = static_cast<double>(source.size());
  UseStepLevel(BestStepLevel());
}

// Lines many at a time, as the streamed conversion takes the plain lines in its 128 KiB
// input buffer: 64 KiB of whole lines, each ended by LF.
std::string LinesBlock(const std::string& lines) {
  // Whole copies are added while they fit: 300 bytes of lines go in 218 times, making 65400, as
  // one more would pass 65536. An empty argument would never end the loop, since the size would
  // not grow.
  std::string block;
  while (block.size() + lines.size() <= 64 * 1024) block += lines;
  return block;
}

void RecodeLines(benchmark::State& state, const std::string& lines, TStepLevel level) {
  if (!UseStepLevel(level)) {
    state.SkipWithError("this processor or build lacks the level");
    return;
  }
  const std::string source = LinesBlock(lines);
  std::string dest(2 * source.size() + RecodeSlack, '\0');
  const unsigned char* table = NarrowingTable();
  TLineEnds ends;
  for (auto _ : state) {
    RecodePlainLines(source.data(), source.size(), &dest[0], table, ends);
    benchmark::DoNotOptimize(ends);
    benchmark::ClobberMemory();
  }
  if (ends.bytesAfter != source.size()) state.SkipWithError("a line was left to the other way");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

const std::string XmlLines = MixedLine + "\n" + CyrillicLine + "\n" + AsciiLine + "\n";
const std::string ShortLines =
    "Мария Иванович Молоко\nофисная офисная Ёлкина кг\n"
    "ООО 8 Rusagro АО Ural мм мм АО\n";

BENCHMARK_CAPTURE(RecodeLines, xml_avx512, XmlLines, slAvx512);
BENCHMARK_CAPTURE(RecodeLines, short_avx512, ShortLines, slAvx512);
BENCHMARK_CAPTURE(RecodeLines, xml_avx2, XmlLines, slAvx2);
BENCHMARK_CAPTURE(RecodeLines, short_avx2, ShortLines, slAvx2);
BENCHMARK_CAPTURE(RecodeLines, xml_portable, XmlLines, slPortable);
BENCHMARK_CAPTURE(RecodeLines, short_portable, ShortLines, slPortable);

// The same inputs and levels as for RecodeOne, under the same suffixes, so the two ways can be
// compared pair by pair.
BENCHMARK_CAPTURE(RecodeOnePass, ascii_avx512, AsciiLine, slAvx512);
BENCHMARK_CAPTURE(RecodeOnePass, cyrillic_avx512, CyrillicLine, slAvx512);
BENCHMARK_CAPTURE(RecodeOnePass, mixed_avx512, MixedLine, slAvx512);
BENCHMARK_CAPTURE(RecodeOnePass, ascii_avx2, AsciiLine, slAvx2);
BENCHMARK_CAPTURE(RecodeOnePass, cyrillic_avx2, CyrillicLine, slAvx2);
BENCHMARK_CAPTURE(RecodeOnePass, mixed_avx2, MixedLine, slAvx2);
BENCHMARK_CAPTURE(RecodeOnePass, ascii_portable, AsciiLine, slPortable);
BENCHMARK_CAPTURE(RecodeOnePass, cyrillic_portable, CyrillicLine, slPortable);
BENCHMARK_CAPTURE(RecodeOnePass, mixed_portable, MixedLine, slPortable);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace, where main would not be the
// program's entry point.
BENCHMARK_MAIN();
