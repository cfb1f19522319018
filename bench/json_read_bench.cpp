// Reading a sweep's input document, the largest text the tool reads before its
// threads start: the contract, the sweep range and 800 bars. Events alone (a
// handler that only counts) through read_events and through its streaming
// definition, and the whole tree through qjson::read.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "qjson/canonical_json.h"
#include "qjson/json_events.h"
#include "qjson/json_events_reference.h"
#include "qjson/reader.h"

namespace {

// Binary mode keeps every byte as stored. A file that cannot be opened gives an empty string, so a
// wrong path shows only where the text is used.
std::string file(const char* relative) {
  std::ifstream in(std::string(TILVAR_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The document `tilvar sweep` reads for the full 19,635-candidate universe.
const std::string& sweep_document() {
  // Built once, at the first call. Both benchmarks call this before their timed loops, so reading
  // the fixtures and writing the canonical text stay out of the measured time.
  static const std::string text = [] {
    qjson::Array bars = qjson::read(file("fixtures/market_bars.json"))->as_array();
    // Cuts a longer list to its first 800 bars; a shorter one would be filled up with default
    // values.
    bars.resize(800);
    // Copied into a local because the fee is looked up by reference further down, after the
    // temporary result of the read is gone.
    const qjson::Value workload = *qjson::read(file("fixtures/workload.json"));
    qjson::Object document;
    document["contract"] = qjson::Value(file("fixtures/contract.tilvar"));
    document["universeSize"] = qjson::Value::unsigned_integer(19635);
    document["start"] = qjson::Value::unsigned_integer(0);
    document["end"] = qjson::Value::unsigned_integer(19635);
    document["bars"] = qjson::Value(std::move(bars));
    document["feeBps"] = workload.as_object().at("executionContract").as_object().at("feeBps");
    return qjson::canonical_json::write(qjson::Value(std::move(document)));
  }();
  return text;
}

// Each callback does the same single increment and ignores its argument, so the measured time is
// almost wholly the reader's own.
class Counter final : public qjson::EventHandler {
 public:
  bool on_null() override { return note(); }
  bool on_bool(bool) override { return note(); }
  bool on_unsigned(std::uint64_t) override { return note(); }
  bool on_negative(std::int64_t) override { return note(); }
  bool on_float(double) override { return note(); }
  bool on_string(std::string&) override { return note(); }
  bool on_start_object() override { return note(); }
  bool on_key(std::string&) override { return note(); }
  bool on_end_object() override { return note(); }
  bool on_start_array() override { return note(); }
  bool on_end_array() override { return note(); }
  std::string failure() const override { return {}; }
  std::size_t events = 0;

 private:
  bool note() {
    ++events;
    return true;
  }
};

// The flag is a template argument, so each instantiation has its reader fixed at compile time and
// no choice is made inside the timed loop.
template <bool kReference>
void BM_ReadEvents(benchmark::State& state) {
  const std::string& text = sweep_document();
  for (auto _ : state) {
    Counter counter;
    const auto done = kReference ? qjson::read_events_reference(text, counter)
                                 : qjson::read_events(text, counter);
    // Marks the run as failed with the reader's own message, so a refused document is not reported
    // as a fast read.
    if (!done) state.SkipWithError(done.error().c_str());
    benchmark::DoNotOptimize(counter.events);
  }
  // The library expects the total over all iterations and derives bytes per second from it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadEvents<true>)->Name("read_events_reference/sweep_document");
BENCHMARK(BM_ReadEvents<false>)->Name("read_events/sweep_document");

// The value is destroyed at the end of each iteration, so the time covers freeing the tree as well
// as building it.
void BM_Read(benchmark::State& state) {
  const std::string& text = sweep_document();
  for (auto _ : state) {
    auto value = qjson::read(text);
    if (!value) state.SkipWithError(value.error().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Read)->Name("read/sweep_document");

}  // namespace
BENCHMARK_MAIN();
