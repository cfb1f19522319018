// The candidate universe produced one set at a time, in candidate order.
//
// Small universes (every valid set wanted) and universes beyond 2^128 points
// are walks over the valid digit tuples in index order. Otherwise the n picks
// are spread over the Cartesian index: pick i is the first unused valid index
// at or after target i, or, when there is none, the first unused valid index
// below the target (a wrapped pick), and sets still missing are filled with the
// first unused valid indices. Searching forward over the used indices one by
// one costs time quadratic in n once picks collide; the walk instead rests on
// two facts about the picks, which make every pick cost a bounded number of
// digit searches and keep no set of used indices:
//
//  - The targets never decrease. So while no pick has wrapped, the picks
//    ascend strictly and every valid index between a target and its pick is
//    used: the first unused valid index at or after target i is the first
//    valid index at or after max(target i, previous pick + 1).
//  - Once a target finds nothing at or after it, every valid index from that
//    target up is used, and so is every one from any later target up. From then
//    on every pick is a wrapped pick or a fill, and both take the first unused
//    valid index of the whole universe: a cursor that ascends from 0 over the
//    valid indices and steps over the forward picks. Those ascend too, so a
//    second run of the forward rule replays them in order beside the cursor.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sweep/internal.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvarscript_cuda_engine {
namespace sweep_detail {

InOrderWalk::InOrderWalk(const std::vector<ParamGrid>& grids, std::uint64_t limit) : limit_(limit) {
  const bool any_empty =
      std::any_of(grids.begin(), grids.end(), [](const ParamGrid& g) { return g.values.empty(); });
  done_ = limit == 0 || any_empty || !prepare_digit_search(grids, search_);
}

const std::vector<u128>* InOrderWalk::next() {
  if (done_ || produced_ == limit_) return nullptr;
  if (!find_first_valid_digits(search_, 0, true)) {
    done_ = true;
    return nullptr;
  }
  ++produced_;
  // The next start is the found tuple plus one.
  const std::vector<ParamGrid>& grids = *search_.grids;
  search_.start = search_.digits;
  std::size_t k = grids.size();
  for (; k-- > 0;) {
    if (++search_.start[k] < grids[k].values.size()) break;
    search_.start[k] = 0;
  }
  if (k == static_cast<std::size_t>(-1)) done_ = true;  // past the last tuple
  return &search_.digits;
}

namespace {

// The valid completions of the digits fixed at positions 0..fixed-1: the free
// grids' sizes times, for each rule, the pairs still allowed. Nullopt when the
// product passes 128 bits.
std::optional<u128> valid_completions(const DigitSearch& search, std::size_t fixed) {
  const std::vector<ParamGrid>& grids = *search.grids;
  std::vector<bool> paired(grids.size(), false);
  u128 count = 1;
  const auto times = [&](u128 factor) { return checked_mul(count, factor, count); };
  for (const Constraint& c : search.constraints) {
    paired[c.low] = paired[c.high] = true;
    const bool low_fixed = c.low < fixed;
    const bool high_fixed = c.high < fixed;
    const double low = low_fixed ? std::round(grids[c.low].values.at(search.digits[c.low])) : 0.0;
    const double high =
        high_fixed ? std::round(grids[c.high].values.at(search.digits[c.high])) : 0.0;
    u128 pairs = 0;
    if (low_fixed && high_fixed) {
      pairs = low < high ? 1 : 0;
    } else if (low_fixed) {
      pairs = search.sizes[c.high] - count_rounded_at_most(grids[c.high].values, low);
    } else if (high_fixed) {
      pairs = count_rounded_below(grids[c.low].values, high);
    } else {
      pairs = count_rounded_less_pairs(grids[c.low].values, grids[c.high].values);
    }
    if (!times(pairs)) return std::nullopt;
  }
  for (std::size_t k = fixed; k < grids.size(); ++k) {
    if (!paired[k] && !times(search.sizes[k])) return std::nullopt;
  }
  return count;
}

}  // namespace

bool InOrderWalk::seek(std::uint64_t position) {
  if (done_ || position >= limit_) {
    produced_ = std::max(produced_, std::min(position, limit_));
    done_ = done_ || position >= limit_;
    return true;
  }
  const std::vector<ParamGrid>& grids = *search_.grids;
  std::vector<u128> saved = search_.digits;
  u128 left = position;
  for (std::size_t k = 0; k < grids.size(); ++k) {
    bool placed = false;
    for (u128 d = 0; d < search_.sizes[k]; ++d) {
      search_.digits[k] = d;
      const std::optional<u128> completions = valid_completions(search_, k + 1);
      if (!completions) {
        search_.digits = std::move(saved);
        return false;
      }
      if (left < *completions) {
        placed = true;
        break;
      }
      left -= *completions;
    }
    if (!placed) {  // fewer valid tuples than `position`: the walk is over
      search_.digits = std::move(saved);
      produced_ = limit_;
      done_ = true;
      return true;
    }
  }
  search_.start = search_.digits;
  produced_ = position;
  return true;
}

namespace {

// Targets run from 0 to T - 1 in n near-even steps:
//   target = floor((i * (T - 1) + floor(D / 2)) / D), D = n - 1 (1 when n is 1).
// i * (T - 1) can pass 2^128 although the target fits, so with
// T - 1 = q * D + r it is computed as i * q + floor((i * r + floor(D / 2)) / D):
// i <= D < 2^64 and r < D keep i * r + floor(D / 2) below 2^128, and
// i * q <= T - 1.
class SpreadTargets {
 public:
  SpreadTargets(u128 total, std::uint64_t n)
      : n_(n), divisor_(n == 1 ? 1 : n - 1), last_(total - 1) {
    q_ = last_ / divisor_;
    r_ = last_ % divisor_;
    half_ = divisor_ / 2;
  }

  u128 at(std::uint64_t i) const {
    if (n_ == 1) return 0;
    const u128 whole = static_cast<u128>(i) * q_;
    const u128 fraction = (static_cast<u128>(i) * r_ + half_) / divisor_;
    u128 target = 0;
    if (!checked_add(whole, fraction, target)) return last_;  // cannot happen: target <= T - 1
    return target;
  }

 private:
  std::uint64_t n_;
  u128 divisor_;
  u128 last_;
  u128 q_ = 0;
  u128 r_ = 0;
  u128 half_ = 0;
};

// The forward picks: for each target in turn, the first valid index at or after
// it that is above the previous forward pick.
class ForwardPicks {
 public:
  std::optional<u128> pick(ValidIndexSearch& search, u128 target) {
    if (previous_ && *previous_ + 1 >= *search.total()) return std::nullopt;
    const u128 from = previous_ ? std::max(target, *previous_ + 1) : target;
    const std::optional<u128> found = search.at_or_after(from);
    if (found) previous_ = found;
    return found;
  }

 private:
  std::optional<u128> previous_;
};

}  // namespace

struct UniverseWalkState {
  std::vector<ParamGrid> grids;
  std::vector<u128> sizes;
  std::uint64_t produced = 0;

  // Walks in index order.
  std::optional<InOrderWalk> in_order;

  // The spread.
  std::optional<ValidIndexSearch> search;
  std::optional<SpreadTargets> targets;
  std::uint64_t n = 0;
  std::uint64_t next_target = 0;
  ForwardPicks forward;
  std::uint64_t forward_count = 0;
  bool wrapping = false;
  // The cursor: every valid index below `cursor_from` is used.
  u128 cursor_from = 0;
  bool cursor_done = false;
  // The forward picks replayed in ascending order for the cursor to step over.
  ForwardPicks replay;
  std::uint64_t replay_target = 0;
  std::uint64_t replayed = 0;
  std::optional<u128> replay_next;
  bool replay_started = false;

  // The current set: its index in the spread, its digits otherwise.
  std::vector<u128> digits;
  u128 pick = 0;
  bool pick_is_index = false;

  void replay_step() {
    replay_next = std::nullopt;
    if (replayed == forward_count) return;
    replay_next = replay.pick(*search, targets->at(replay_target++));
    ++replayed;
  }

  // The first unused valid index at or after the cursor, without taking it.
  std::optional<u128> cursor_candidate() {
    if (!replay_started) {
      replay_started = true;
      replay_step();
    }
    while (!cursor_done) {
      const std::optional<u128> c = search->at_or_after(cursor_from);
      if (!c) {
        cursor_done = true;
        break;
      }
      while (replay_next && *replay_next < *c) replay_step();
      if (!replay_next || *replay_next != *c) return c;
      take_cursor(*c);
    }
    return std::nullopt;
  }

  void take_cursor(u128 c) {
    if (c + 1 >= *search->total()) cursor_done = true;
    cursor_from = c + 1;
  }

  std::optional<u128> next_spread_pick() {
    while (next_target < n) {
      const u128 target = targets->at(next_target++);
      if (!wrapping) {
        const std::optional<u128> s = forward.pick(*search, target);
        if (s) {
          ++forward_count;
          return s;
        }
        wrapping = true;
      }
      const std::optional<u128> c = cursor_candidate();
      if (c && *c < target) {
        take_cursor(*c);
        return c;
      }
    }
    if (produced < n) {
      const std::optional<u128> c = cursor_candidate();
      if (c) {
        take_cursor(*c);
        return c;
      }
    }
    return std::nullopt;
  }

  // Goes straight to `position` where the walk is in index order and its
  // counts fit; false where it must walk there.
  bool seek(std::uint64_t position) {
    if (!in_order || !sweep_detail::cartesian_size(grids) || !in_order->seek(position)) {
      return false;
    }
    produced = position;
    return true;
  }

  bool advance() {
    if (in_order) {
      const std::vector<u128>* found = in_order->next();
      if (!found) return false;
      digits = *found;
      pick_is_index = false;
    } else if (search) {
      const std::optional<u128> found = next_spread_pick();
      if (!found) return false;
      pick = *found;
      pick_is_index = true;
    } else {
      return false;
    }
    ++produced;
    return true;
  }
};

}  // namespace sweep_detail

CandidateUniverseWalk::CandidateUniverseWalk(std::vector<ParamGrid> grids, std::uint64_t count)
    : state_(std::make_unique<sweep_detail::UniverseWalkState>()) {
  sweep_detail::UniverseWalkState& s = *state_;
  s.grids = std::move(grids);
  for (const ParamGrid& g : s.grids) s.sizes.push_back(g.values.size());
  const auto size = sweep_detail::cartesian_size(s.grids);
  if (!size) {
    s.in_order.emplace(s.grids, count);
    return;
  }
  const auto valid = valid_combination_count(s.grids);
  if (!valid || count == 0 || *size == 0 || *valid == 0) return;
  if (*valid <= count) {
    s.in_order.emplace(s.grids, static_cast<std::uint64_t>(*valid));
    return;
  }
  s.search.emplace(s.grids);
  s.targets.emplace(*size, count);
  s.n = count;
}

CandidateUniverseWalk::~CandidateUniverseWalk() = default;
CandidateUniverseWalk::CandidateUniverseWalk(CandidateUniverseWalk&&) noexcept = default;
CandidateUniverseWalk& CandidateUniverseWalk::operator=(CandidateUniverseWalk&&) noexcept = default;

bool CandidateUniverseWalk::advance() { return state_->advance(); }

void CandidateUniverseWalk::skip_to(std::uint64_t position) {
  if (state_->produced >= position || state_->seek(position)) return;
  while (state_->produced < position && state_->advance()) {
  }
}

ParamSet CandidateUniverseWalk::current() const {
  ParamSet set;
  current(set);
  return set;
}

void CandidateUniverseWalk::current(ParamSet& set) const {
  sweep_detail::UniverseWalkState& s = *state_;
  if (s.pick_is_index) {
    s.digits.resize(s.grids.size());
    sweep_detail::split_index(s.sizes, s.pick, s.digits);
  }
  sweep_detail::write_set_of_digits(s.grids, s.digits, set);
}

std::uint64_t CandidateUniverseWalk::produced() const { return state_->produced; }

}  // namespace tilvarscript_cuda_engine
