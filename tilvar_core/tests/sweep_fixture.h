// The sweep that the sweep answer's tests share: the pinned contract's
// candidates over the 800 training bars, as an input document and as its
// evaluated answer.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "qjson/reader.h"
#include "qjson/value.h"
#include "tilvar_core/evaluation/engine_commands.h"

namespace tilvar::sweep_fixture {

inline std::string fixture_text(const std::string& name) {
  std::ifstream in(std::string(TILVAR_SOURCE_DIR) + "/fixtures/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline const std::string& pinned_contract() {
  static const std::string text = fixture_text("contract.tilvar");
  return text;
}

inline const qjson::Value& training_bars() {
  static const qjson::Value bars = [] {
    qjson::Value all = *qjson::read(fixture_text("market_bars.json"));
    all.as_array().resize(800);
    return all;
  }();
  return bars;
}

// The pinned contract's candidates `start` to `end` - 1 of 100 over the
// training bars.
inline qjson::Value sweep_input(std::uint64_t start = 10, std::uint64_t end = 40) {
  return qjson::Object{{"bars", training_bars()},
                       {"contract", pinned_contract()},
                       {"end", qjson::Value::unsigned_integer(end)},
                       {"feeBps", qjson::Value::from_f64(10.0)},
                       {"start", qjson::Value::unsigned_integer(start)},
                       {"universeSize", qjson::Value::unsigned_integer(100)}};
}

// The evaluated answer of sweep_input(), with --top when given.
inline qjson::Value swept(std::optional<std::size_t> top) {
  SweepOptions options;
  options.threads = 2;
  options.top = top;
  auto answer = sweep_command(sweep_input(), options);
  EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error());
  return answer ? *answer : qjson::Value();
}

}  // namespace tilvar::sweep_fixture
