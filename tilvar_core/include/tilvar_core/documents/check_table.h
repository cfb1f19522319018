// How every document the tool reads back is checked: one table of named
// checks, run in its order, each reading what those before it established and
// adding its part of the typed view. They stop at the first failure, which
// names its check; the list of passed checks is the list of those that ran. A
// check marked for a replay runs only when what it replays was given.
//
//   constexpr NamedCheck<Verification> kChecks[] = {{"walk-forward-envelope", check_envelope}};
//   auto passed = run_check_table(kChecks, verification, false);
#pragma once

#include <cstddef>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace tilvar {

// A failed check: "check <name> failed: <detail>".
struct CheckFailure {
  std::string check;   // the short stable name, e.g. "receipt-fingerprint"
  std::string detail;  // what was found
  std::string text() const { return "check " + check + " failed: " + detail; }
};

template <class State>
struct NamedCheck {
  const char* name;
  tl::expected<void, std::string> (*run)(State&);
  bool replay_only = false;
};

// The names of the checks that ran, or the first failure.
template <class State, std::size_t N>
tl::expected<std::vector<std::string>, CheckFailure> run_check_table(
    const NamedCheck<State> (&checks)[N], State& state, bool with_replay) {
  std::vector<std::string> passed;
  for (const NamedCheck<State>& check : checks) {
    if (check.replay_only && !with_replay) continue;
    if (auto result = check.run(state); !result) {
      return tl::unexpected(CheckFailure{check.name, std::move(result.error())});
    }
    passed.emplace_back(check.name);
  }
  return passed;
}

}  // namespace tilvar
