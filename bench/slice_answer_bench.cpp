// What checking a response against its slice costs a round command: reading
// and checking the slice document, evaluating it again with the worker's
// pipeline, and comparing the response's receipt with the result, per pinned
// slice. The worker's own run of the slice is the figure to set it against.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "qjson/reader.h"
#include "tilvar_core/documents/receipt_verify.h"
#include "tilvar_core/documents/slice_answer.h"
#include "tilvar_core/slice/pipeline.h"

namespace {

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string slice_path(int index) {
  return std::string(TILVAR_SOURCE_DIR) + "/fixtures/slice-" + std::to_string(index) + ".json";
}

void BM_CheckSliceAnswer(benchmark::State& state) {
  const int index = static_cast<int>(state.range(0));
  const std::string text = file_text(slice_path(index));
  const auto response = qjson::read(tilvar::evaluate_slice_input(text).value()).value();
  const auto verified = tilvar::verify_response(response, std::nullopt).value();
  for (auto _ : state) {
    auto slice = tilvar::check_round_slice(slice_path(index), text).value();
    auto expected = tilvar::recompute_slice(slice).value();
    auto passed = tilvar::check_slice_answer(verified.view, slice, *expected);
    if (!passed) state.SkipWithError(passed.error().text().c_str());
    benchmark::DoNotOptimize(passed);
  }
}
BENCHMARK(BM_CheckSliceAnswer)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_WorkerPipeline(benchmark::State& state) {
  const std::string text = file_text(slice_path(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(tilvar::evaluate_slice_input(text));
}
BENCHMARK(BM_WorkerPipeline)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
