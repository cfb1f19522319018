// What checking a response against its slice costs a round command: reading
// and checking the slice document, evaluating it again with the worker's
// pipeline, and comparing the response's receipt with the result, per pinned
// slice. The worker's own run of the slice is the figure to set it against.
#include <benchmark/benchmark.h>

#include <string>

#include "qjson/reader.h"
#include "receipt_verify.h"
#include "slice_answer.h"
#include "slice_worker/pipeline.h"
#include "streams.h"

namespace {

std::string slice_path(int index) {
  return std::string(TILVAR_SOURCE_DIR) + "/fixtures/slice-" + std::to_string(index) + ".json";
}

void BM_CheckSliceAnswer(benchmark::State& state) {
  const int index = static_cast<int>(state.range(0));
  const std::string text = tilvar_cli::read_file_text(slice_path(index)).value();
  const auto response = qjson::read(slice_worker::evaluate_slice_input(text).value()).value();
  const auto verified = tilvar_cli::verify_response(response, std::nullopt).value();
  for (auto _ : state) {
    auto slice = tilvar_cli::check_round_slice(slice_path(index), text).value();
    auto expected = tilvar_cli::recompute_slice(slice).value();
    auto passed = tilvar_cli::check_slice_answer(verified.view, slice, *expected);
    if (!passed) state.SkipWithError(passed.error().text().c_str());
    benchmark::DoNotOptimize(passed);
  }
}
BENCHMARK(BM_CheckSliceAnswer)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_WorkerPipeline(benchmark::State& state) {
  const std::string text =
      tilvar_cli::read_file_text(slice_path(static_cast<int>(state.range(0)))).value();
  for (auto _ : state) benchmark::DoNotOptimize(slice_worker::evaluate_slice_input(text));
}
BENCHMARK(BM_WorkerPipeline)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
