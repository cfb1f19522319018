// Condition evaluation of an arbitrary atom text at every bar of a small bar
// list, with and without an external-series context. Evaluation is pure (the
// same answers when asked again in reverse bar order), looks at no bar after the
// one asked about (the answer over the bars up to i equals the answer over all
// bars), and a one-line list agrees with its atoms combined ("and" before "or").
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support.h"
#include "tilvarscript_cuda_engine/cpu/conditions.h"
#include "tilvarscript_cuda_engine/cpu/external.h"
#include "tilvarscript_cuda_engine/text.h"

namespace {

namespace engine = tilvarscript_cuda_engine;

// Longer atoms only repeat what shorter ones reach, at a higher cost per bar.
constexpr std::size_t kMaxAtomBytes = 1024;
constexpr std::size_t kBarCount = 64;

const std::vector<engine::Bar>& bars() {
  static const std::vector<engine::Bar> list = tilvar_fuzz::generated_bars(kBarCount);
  return list;
}

const engine::ExternalSeriesContext& context() {
  static const engine::ExternalSeriesContext ctx = [] {
    engine::ExternalSeriesContext c;
    std::vector<std::optional<double>> dominance;
    std::vector<std::optional<double>> funding;
    for (std::size_t i = 0; i < kBarCount; ++i) {
      dominance.push_back(i % 7 == 3 ? std::nullopt
                                     : std::optional<double>(50.0 + static_cast<double>(i % 5)));
      funding.push_back(static_cast<double>(i % 3) - 1.0);
    }
    c.series["btc_dominance"] = std::move(dominance);
    c.series["funding"] = std::move(funding);
    return c;
  }();
  return ctx;
}

// The combination rule over the atoms of one line, from the atoms' own values.
bool combined(const std::vector<std::pair<engine::ConditionConnector, std::string>>& atoms,
              engine::cpu::Bars bar_list, std::size_t i, const engine::ExternalSeriesContext* ctx) {
  bool seen = false;
  bool group = false;
  bool any = false;
  for (const auto& [connector, atom] : atoms) {
    const bool v = engine::cpu::eval_condition(atom, bar_list, i, ctx);
    if (!seen) {
      group = v;
      seen = true;
    } else if (connector == engine::ConditionConnector::Or) {
      any = any || group;
      group = v;
    } else {
      group = group && v;
    }
  }
  return seen && (any || group);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxAtomBytes) return -1;
  const std::string atom(tilvar_fuzz::as_text(data, size));
  const std::vector<std::string> line{atom};
  const auto atoms = engine::cpu::condition_atoms(atom);
  const engine::cpu::Bars all(bars());
  // A context changes only atoms with an external operand.
  const bool external = engine::text::contains(engine::text::ascii_lower(atom), "external(");
  const engine::ExternalSeriesContext* const contexts[] = {nullptr, &context()};

  std::vector<bool> values(all.size());
  std::vector<bool> entries(all.size());
  for (const engine::ExternalSeriesContext* ctx : contexts) {
    if (ctx != nullptr && !external) break;
    for (std::size_t i = 0; i < all.size(); ++i) {
      values[i] = engine::cpu::eval_condition(atom, all, i, ctx);
      entries[i] = engine::cpu::should_enter(line, all, i, ctx);
      FUZZ_CHECK(combined(atoms, all, i, ctx) == entries[i]);
    }
    // Backwards over the bars up to i only: the same answers in another order,
    // without the bars after i.
    for (std::size_t i = all.size(); i-- > 0;) {
      const engine::cpu::Bars so_far = all.first(i + 1);
      FUZZ_CHECK(engine::cpu::eval_condition(atom, so_far, i, ctx) == values[i]);
      FUZZ_CHECK(engine::cpu::should_enter(line, so_far, i, ctx) == entries[i]);
    }
  }
  return 0;
}
