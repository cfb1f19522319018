// The candidate-range kernel against the reference loop. The input is condition
// text, a NUL byte, and bytes that choose the rest: the plans of the range (the
// first one, or every one, takes the text's lines as its entry conditions, and
// as its short side too when the choices say so), the bars with their flat runs, gaps and
// non-finite prices, the fee, the first entry bar and an optional external
// context. Checked: the kernel gives every plan exactly the reference's result,
// bit for bit, trade log included, or the same error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../tilvarscript_cuda_engine/tests/range_cases.h"
#include "support.h"
#include "tilvarscript_cuda_engine/cpu/backtest.h"
#include "tilvarscript_cuda_engine/cpu/range_kernel.h"

namespace {

namespace engine = tilvarscript_cuda_engine;
namespace cases = engine::range_cases;

std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tilvar_fuzz::as_text(data, size);
  const std::size_t split = input.find('\0');
  const std::string_view text = input.substr(0, split);
  const std::size_t rest = split == std::string_view::npos ? size : split + 1;
  cases::Choices choices(data + rest, size - rest);
  cases::Case c = cases::make_case(choices);
  if (!text.empty()) {
    // The text's lines on the first plan only, or on every plan, so that the
    // range's plans share their entry lists (and bit sets) or do not.
    const bool shared = choices.chance(2);
    const bool short_side = choices.chance(2);
    for (engine::TilvarScriptPlan& plan : c.plans) {
      plan.entry_conditions = text_lines(text);
      if (short_side) plan.short_entry_conditions = text_lines(text);
      if (!shared) break;
    }
  }
  const engine::ExternalSeriesContext* context = c.context ? &*c.context : nullptr;

  auto all = engine::cpu::run_candidate_range({.plans = c.plans,
                                               .bars = c.bars,
                                               .fee_bps = c.fee_bps,
                                               .context = context,
                                               .first_entry_bar = c.first_entry_bar});
  FUZZ_CHECK(all.has_value());
  FUZZ_CHECK(all->size() == c.plans.size());
  for (std::size_t k = 0; k < c.plans.size(); ++k) {
    auto one = engine::cpu::run_reference_from_entry(
        engine::BacktestRequest{c.plans[k], c.bars, c.fee_bps, engine::ExecutionMode::CpuReference},
        context, c.first_entry_bar);
    FUZZ_CHECK(one.has_value());
    FUZZ_CHECK(cases::difference((*all)[k], *one).empty());
  }
  return 0;
}
