// The engine behind two subcommands, as pure functions of their input
// documents: `backtest` runs one contract (optionally with one parameter set
// applied) over given bars with the CPU reference engine, `sweep` lists a range
// of a contract's candidate universe exactly as the worker materialises it.
//
//   auto answer = backtest_command(*document);  // {"metrics":...,"ok":true,"plan":...}
#pragma once

#include <cstdint>
#include <string>
#include <tl/expected.hpp>

#include "qjson/value.h"
#include "tilvarscript_cuda_engine/model.h"

namespace tilvar_cli {

// The largest candidate universe `sweep` materialises.
inline constexpr std::uint64_t kMaxUniverseSize = 10'000'000;

// The plan as an object of its field names: an absent optional as null, counts
// as unsigned integers, reals as floats (null when not finite), params as a list
// of {"default","is_integer","max","min","name"} objects.
qjson::Value plan_to_json(const tilvarscript_cuda_engine::TilvarScriptPlan& plan);

// {"contract": text, "bars": [Bar...], "feeBps": number, "params": [[name, number]...]}
// (params optional) -> {"ok": true, "plan": ..., "appliedPlan": ... (with params),
// "metrics": ...}. Contract and engine errors give their rendered text.
[[nodiscard]] tl::expected<qjson::Value, std::string> backtest_command(const qjson::Value& input);

// {"contract": text, "universeSize": n, "start": s, "end": e} ->
// {"ok": true, "candidates": [{"globalIndex": i, "params": [[name, value]...]}...]}.
[[nodiscard]] tl::expected<qjson::Value, std::string> sweep_command(const qjson::Value& input);

}  // namespace tilvar_cli
