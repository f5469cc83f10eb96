// vandrel: how fast one line is recoded, in bytes of UTF-8 per second.
#include <benchmark/benchmark.h>

#include <string>

#include "common/processor.h"
#include "recode/recode.h"

namespace {

// About 200 bytes each, the length of a typical line of business XML.
const std::string AsciiLine =
    R"(    <Item Number="239" Unit="pcs" Quantity="166" Price="90152.88">Cartridge HP CF283A, )"
    R"(delivery to warehouse 12</Item><Sum Currency="RUB" Rate="20%">763052.47</Sum>)";
const std::string CyrillicLine =
    "Поставка согласно договору с обществом с ограниченной ответственностью Ромашка "
    "выполнена полностью без замечаний";
const std::string MixedLine =
    R"(    <Строка НомСтр="239" ЕдИзм="усл. ед." Количество="166" Цена="90152.88">)"
    "Картридж HP CF283A — № 12 «Восток»</Строка>";

// With wide false, as on a processor without the AVX-512 steps.
void RecodeOne(benchmark::State& state, const std::string& source, bool wide = true) {
  const bool had = AllowWideSteps(true);
  AllowWideSteps(wide);
  std::string line;
  line.reserve(source.size());
  for (auto _ : state) {
    line.assign(source);  // the recoding replaces the line, so each run starts afresh
    RecodeLine(line);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
  state.counters["line_bytes"] = static_cast<double>(source.size());
  AllowWideSteps(had);
}

void BM_RecodeAscii(benchmark::State& state) {
  RecodeOne(state, AsciiLine);
}
void BM_RecodeCyrillic(benchmark::State& state) {
  RecodeOne(state, CyrillicLine);
}
void BM_RecodeMixed(benchmark::State& state) {
  RecodeOne(state, MixedLine);
}

void BM_RecodeAsciiPortable(benchmark::State& state) {
  RecodeOne(state, AsciiLine, false);
}
void BM_RecodeCyrillicPortable(benchmark::State& state) {
  RecodeOne(state, CyrillicLine, false);
}
void BM_RecodeMixedPortable(benchmark::State& state) {
  RecodeOne(state, MixedLine, false);
}

BENCHMARK(BM_RecodeAscii);
BENCHMARK(BM_RecodeCyrillic);
BENCHMARK(BM_RecodeMixed);
BENCHMARK(BM_RecodeAsciiPortable);
BENCHMARK(BM_RecodeCyrillicPortable);
BENCHMARK(BM_RecodeMixedPortable);

}  // namespace

BENCHMARK_MAIN();
