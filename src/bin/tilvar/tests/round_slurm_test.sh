#!/usr/bin/env bash
# A round through a single-node Slurm cluster started here from Debian's
# packages (scripts/single-node-slurm: munged with a key made for the run,
# slurmctld and slurmd on free loopback ports, state and logs in a scratch
# folder). scripts/run-round-slurm submits the round as one array job, and its
# round result must equal that of `tilvar round run` byte for byte; then
# scripts/run-sweep-slurm sweeps in eight tasks, and its merged answer must
# equal one sweep's. Every daemon started here is stopped on the way out,
# whatever happens.
#
#   round_slurm_test.sh TILVAR WORKER SOURCE_DIR
set -euo pipefail
tilvar=$1
worker=$2
source_dir=$3

work=$(mktemp -d)
chmod 0755 "$work"
source "$source_dir/scripts/single-node-slurm"
finish() {
  stop_single_node_slurm
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log; do [[ -e $log ]] && { echo "== $log" >&2; tail -20 "$log" >&2; }; done
  exit 1
}

start_single_node_slurm "$work" 2 || fail "the cluster did not start"

expected=$("$tilvar" round run --worker "$worker" "$source_dir"/fixtures/slice-{0,1,2}.json)
started=$(date +%s%3N)
got=$(cd "$work" && TILVAR_BIN=$tilvar TILVAR_WORKER=$worker timeout 120 \
  bash "$source_dir/scripts/run-round-slurm" --partition tilvar --out "$work/out" \
  "$source_dir"/fixtures/slice-{0,1,2}.json) || fail "run-round-slurm failed"
echo "run-round-slurm: $(( $(date +%s%3N) - started )) ms" >&2
[[ "$got" == "$expected" ]] || fail "the round result differs from round run's: $got"
[[ "$(ls -A "$work/out")" == $'response-0.json\nresponse-1.json\nresponse-2.json' ]] ||
  fail "unexpected files in the out folder: $(ls -A "$work/out")"
# The three slices were the three tasks of one array job.
[[ "$(grep -c "^\[.*\] sched: Allocate JobId=1_[0-2](" "$work/slurmctld.log")" == 3 ]] ||
  fail "the round was not one array job of three tasks"
echo "round through Slurm: same result as round run"

# A sweep of 1,000,000 candidates (fast and slow over 1..1500) over the first
# 100 pinned bars, cut into 8 array tasks on the node's 2 cpus: the merged
# answer must be the one-call answer byte for byte.
printf 'entry:\n  condition: ema(fast) crosses above ema(slow)\nexit:\n  take_profit: 2%%\nparams:\n  fast: min=1 max=1500 type=int\n  slow: min=1 max=1500 type=int\n' \
  > "$work/wide.tilvar"
sweep_options=(--bars "$source_dir/fixtures/market_bars.json" --to 100 --fee-bps 10 --top 10)
expected=$("$tilvar" sweep "$work/wide.tilvar" --universe 1000000 "${sweep_options[@]}" --threads 2)
started=$(date +%s%3N)
got=$(cd "$work" && TILVAR_BIN=$tilvar timeout 120 bash "$source_dir/scripts/run-sweep-slurm" \
  "$work/wide.tilvar" --universe 1000000 --pieces 8 "${sweep_options[@]}" --partition tilvar \
  --out "$work/sweep") || fail "run-sweep-slurm failed"
echo "run-sweep-slurm: $(( $(date +%s%3N) - started )) ms" >&2
[[ "$got" == "$expected" ]] || fail "the merged sweep answer differs from one sweep's: $got"
[[ "$(ls -A "$work/sweep" | tr '\n' ' ')" == "piece-0.json piece-1.json piece-2.json piece-3.json piece-4.json piece-5.json piece-6.json piece-7.json " ]] ||
  fail "unexpected files in the sweep's out folder: $(ls -A "$work/sweep")"
# Every task allocated after the round's is one of the sweep's single array job.
sweep_tasks=$(grep -oE "sched: Allocate JobId=[0-9]+_[0-9]+\(" "$work/slurmctld.log" |
  grep -v "JobId=1_" | sed -E 's/.*JobId=([0-9]+)_([0-9]+).*/\1 \2/' | sort -u)
[[ "$(cut -d' ' -f1 <<< "$sweep_tasks" | sort -u | wc -l)" == 1 &&
   "$(cut -d' ' -f2 <<< "$sweep_tasks" | sort -n | tr '\n' ' ')" == "0 1 2 3 4 5 6 7 " ]] ||
  fail "the sweep was not one array job of eight tasks: $sweep_tasks"
# A task that fails fails the script with its error document.
if refused=$(cd "$work" && TILVAR_BIN=$tilvar timeout 60 bash "$source_dir/scripts/run-sweep-slurm" \
  "$work/wide.tilvar" --universe 2000000 --pieces 2 "${sweep_options[@]}" --partition tilvar \
  2>&1 > /dev/null); then
  fail "run-sweep-slurm answered a universe larger than the grid"
fi
[[ $refused == *"the contract's grid holds 1124250 valid sets"* ]] ||
  fail "a failed task's error document is not shown: $refused"
echo "sweep through Slurm: same answer as one sweep"
