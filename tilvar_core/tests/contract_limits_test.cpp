// The tool's limits on the contracts it is given: each limit refuses one past
// its figure and lets the figure itself through.
#include "tilvar_core/contracts/contract_limits.h"

#include <gtest/gtest.h>

#include <string>

#include "tilvarscript_cuda_engine/parser.h"

namespace tilvar {
namespace {

namespace tce = tilvarscript_cuda_engine;

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string nested(std::size_t depth) {
  return std::string(depth, '(') + "close > 0" + std::string(depth, ')');
}

TEST(ContractLimitsTest, EachLimitRefusesOnePastItsFigure) {
  // An atom of exactly n bytes: "close > " and digits.
  const auto atom = [](std::size_t bytes) { return "close > " + std::string(bytes - 8, '1'); };
  const struct {
    const char* name;
    std::string conditions;  // entry condition lines
    std::string error;       // empty: within the limits
  } cases[] = {
      {"a plain contract", "  condition: ema(12) crosses above ema(26)\n", ""},
      {"nesting at the limit", "  condition: " + nested(kMaxConditionNesting) + "\n", ""},
      {"nesting past it", "  condition: " + nested(kMaxConditionNesting + 1) + "\n",
       "a condition nests parentheses 33 deep; tilvar takes at most 32"},
      {"an atom at the limit", "  condition: " + atom(kMaxConditionAtomBytes) + "\n", ""},
      {"an atom past it", "  condition: " + atom(kMaxConditionAtomBytes + 1) + "\n",
       "a condition atom is 513 bytes long; tilvar takes at most 512"},
      {"a line past its limit", "  condition: " + repeated("ema(12) ", 600) + "> 0\n",
       "a condition line is 4803 bytes long; tilvar takes at most 4096"},
      {"atoms at the limit over two sections",
       "  condition: close > 0" + repeated(" and close > 1", 31) +
           "\nshort_entry:\n  condition: close < 0" + repeated(" or close < 1", 31) + "\n",
       ""},
      {"one atom more",
       "  condition: close > 0" + repeated(" and close > 1", 31) +
           "\nshort_entry:\n  condition: close < 0" + repeated(" or close < 1", 32) + "\n",
       "the conditions hold 65 atoms; tilvar takes at most 64"},
  };
  for (const auto& c : cases) {
    auto plan = tce::parse_tilvarscript_plan("entry:\n" + c.conditions);
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().render();
    auto within = check_contract_limits(*plan);
    if (c.error.empty()) {
      EXPECT_TRUE(within.has_value()) << c.name << ": " << within.error();
    } else {
      ASSERT_FALSE(within.has_value()) << c.name;
      EXPECT_EQ(within.error(), c.error) << c.name;
    }
  }
}

TEST(ContractLimitsTest, LinesAndDeclarationsAreBoundedBeforeAndAfterParsing) {
  const std::string head = "entry:\n  condition: ema(fast) crosses above ema(slow)\nparams:\n";
  const auto params = [](std::size_t count) {
    std::string lines;
    for (std::size_t i = 0; i < count; ++i) lines += "  fast: min=5 max=9 type=int\n";
    return lines;
  };
  const struct {
    const char* name;
    std::string text;
    std::string error;  // empty: within the limits
  } cases[] = {
      {"declarations at the limit", head + params(kMaxParamDeclarations), ""},
      {"one declaration more", head + params(kMaxParamDeclarations + 1),
       "the contract declares 257 parameters; tilvar takes at most 256"},
      {"lines at the limit", std::string(kMaxContractLines, '\n'), ""},
      {"one line more, without a final line feed", std::string(kMaxContractLines, '\n') + "x",
       "the contract holds 10001 lines; tilvar takes at most 10000"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_bounded_contract(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.has_value() || parsed.error().find("tilvar takes") == std::string::npos)
          << c.name << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_EQ(parsed.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace tilvar
