// The worker as a process: what it reads, what it prints where, and its exit
// status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "qjson/canonical_json.h"
#include "qjson/reader.h"
#include "qjson/sha256.h"
#include "test_support.h"
#include "tilvar_core/documents/failure_document.h"
#include "tilvar_core/rules/pinned_identities.h"
#include "tilvar_core/slice/dataset.h"
#include "tilvar_core/slice/slice_input.h"
#include "tilvarscript_cuda_engine/cpu/backtest.h"
#include "tilvarscript_cuda_engine/parser.h"
#include "tilvarscript_cuda_engine/sweep.h"
#include "tilvarscript_cuda_engine/text.h"

namespace tilvar {
namespace {

// The worker gets no arguments: the slice arrives on standard input alone.
testing::ProcessResult run_worker(std::string_view input) {
  return testing::run_process(TILVAR_WORKER_PATH, {}, input);
}

// Checks all three channels of a refusal: status 1, nothing on standard output, and exactly one
// failure document with its line feed on standard error. The label names the case when a table
// drives the calls.
void expect_failure(const testing::ProcessResult& result, std::string_view message,
                    std::string_view label) {
  EXPECT_EQ(result.exit_status, 1) << label;
  EXPECT_EQ(result.out, "") << label;
  EXPECT_EQ(result.err, failure_document_text(message) + "\n") << label;
}

// The document is spelled out here byte by byte, where expect_failure builds its expectation with
// failure_document_text. A change to that function's member order or fixed members therefore shows
// up in this test.
TEST(WorkerProcess, EmptyInputGivesTheFailClosedDocument) {
  const auto result = run_worker("");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            R"({"effects":{"createsRun":false,"externalActions":false,"opensHoldout":false,)"
            R"("publishes":false,"writesLedger":false},"error":{"code":)"
            R"("tilvar_grid_slice_failed_closed","message":"slice input is empty or exceeds its )"
            R"(bound"},"ok":false,"schema":"quenrith.tilvar_grid_slice_cli_response.v1"})"
            "\n");
}

// "42" padded with spaces to `size` bytes; `tail` is appended after the padding.
std::string padded_value(std::size_t size, std::string_view tail = "") {
  // The size includes the two digits: 262144 gives "42" and 262142 spaces. A size below 2 would
  // cut the number itself.
  std::string text = "42";
  text.resize(size, ' ');
  return text + std::string(tail);
}

// The two-byte character at the edge shows how much is read. After 262143 bytes it ends at byte
// 262145, so the text is valid and merely too long. After 262144 bytes only its first byte is
// within the 262145 read, so the UTF-8 error is reported and not the length.
TEST(WorkerProcess, ReadsAtMostTheBoundPlusOneByte) {
  constexpr std::string_view kTooLong = "slice input is empty or exceeds its bound";
  constexpr std::string_view kNotUtf8 = "cannot read stdin: stream did not contain valid UTF-8";
  struct Case {
    const char* name;
    std::string input;
    std::string_view message;
  };
  // The case far over the bound sends 4194304 bytes, more than the worker reads, so it relies on
  // run_process accepting a child that exits before taking all its input.
  const Case cases[] = {
      // Within the bound the value is read and fails its first check (a pinned
      // slice of this size passes, see below).
      {"exactly the bound", padded_value(262144), "missing string at /schema"},
      {"one byte over", padded_value(262145), kTooLong},
      {"far over", padded_value(4 << 20), kTooLong},
      {"a whole character ends at the first byte over", padded_value(262143, "\xC3\xA9"), kTooLong},
      {"the first byte over cuts a character", padded_value(262144, "\xC3\xA9"), kNotUtf8},
      {"invalid UTF-8", "\"\xFF\"", kNotUtf8},
      {"an encoded surrogate", "\"\xED\xA0\x80\"", kNotUtf8},
  };
  for (const Case& c : cases) expect_failure(run_worker(c.input), c.message, c.name);
}

TEST(WorkerProcess, ReportsJsonErrorsAfterItsPrefix) {
  // The inputs are a byte order mark before an object, an unclosed object, a trailing comma and
  // 200 nested open brackets. Only the prefix of the message is compared, which leaves the wording
  // after it to the JSON reader.
  const std::string inputs[] = {"\xEF\xBB\xBF{}", "{", "[1,]", std::string(200, '[')};
  for (const std::string& input : inputs) {
    const auto result = run_worker(input);
    EXPECT_EQ(result.exit_status, 1) << input;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(R"("message":"slice JSON is invalid: )"), std::string::npos)
        << result.err;
  }
}

namespace tce = tilvarscript_cuda_engine;
using qjson::Value;

// The receipt fingerprints of the three pinned slices. They change only when the
// engine's results, the pinned inputs or the receipt's layout change.
constexpr std::array<std::string_view, 3> kGoldenReceiptFingerprints = {
    "90a0b669d3b1d5d3f5122561d19cd40dc7b905852d7770c1d88dca26141254c8",
    "c176428617755c9f10e01112072d0a7465742e117abda17fb39f5a3541b6f9e4",
    "0b360ac73fc57c0b69bb85ee82cd787bc680a15a29c9333a0c85972bfca7f89c",
};

// The response is parsed from process.out and keeps its default value when that text is not valid
// JSON.
struct SliceRun {
  testing::ProcessResult process;
  Value response;
};

// Runs the worker once per pinned slice and lets the tests below read the stored results, so three
// processes serve the whole suite. Tests must leave the runs unchanged, which the const accessors
// enforce.
class PinnedSliceRuns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (std::size_t index = 0; index < runs_.size(); ++index) {
      SliceRun& run = runs_[index];
      run.process = run_worker(testing::read_fixture("slice-" + std::to_string(index) + ".json"));
      // A failed run is stored and not asserted here; PrintOneCanonicalLineOnStandardOutputOnly
      // reports its status and error text.
      auto response = qjson::read(run.process.out);
      if (response) run.response = std::move(*response);
    }
  }
  static const SliceRun& run(std::size_t index) { return runs_[index]; }
  // Needs a response that has a receipt, as the result of the lookup is dereferenced directly.
  static const Value& receipt(std::size_t index) { return *runs_[index].response.find("receipt"); }

 private:
  // Static because GoogleTest builds a new fixture object for each test, while the results have to
  // last for the suite.
  static inline std::array<SliceRun, 3> runs_;
};

// The response without its timing figures.
std::string without_diagnostics(Value response) {
  // Works on its own copy, so the stored run keeps its diagnostics. Elapsed time differs between
  // runs and would make equal results compare unequal.
  response.as_object().erase("diagnostics");
  return qjson::canonical_json::write(response);
}

TEST_F(PinnedSliceRuns, PrintOneCanonicalLineOnStandardOutputOnly) {
  for (std::size_t index = 0; index < 3; ++index) {
    const SliceRun& slice = run(index);
    ASSERT_EQ(slice.process.exit_status, 0) << slice.process.err;
    EXPECT_EQ(slice.process.err, "");
    ASSERT_TRUE(slice.response.is_object()) << slice.process.out;
    // Writing the parsed response again must give the same bytes, which shows that the worker
    // printed canonical JSON followed by one line feed.
    EXPECT_EQ(slice.process.out, qjson::canonical_json::write(slice.response) + "\n");
    // With a start position of 0, rfind can match only at the beginning of the text.
    EXPECT_EQ(slice.process.out.rfind("{\"diagnostics\":", 0), 0u);
    const Value expected_members = qjson::Object{
        {"effects", zero_effects()},
        {"ok", true},
        {"schema", kResponseSchema},
    };
    for (const auto& [key, value] : expected_members.as_object()) {
      EXPECT_EQ(*slice.response.find(key), value) << key;
    }
    // Six members: the three compared above, plus diagnostics, receipt and
    // receiptCanonicalBodyJson, which other tests read. An additional member would fail here.
    EXPECT_EQ(slice.response.as_object().size(), 6u);
  }
}

// Recomputes the fingerprint from the receipt alone. The id and the fingerprint both derive from
// the body's hash, so they are copied out and erased before the body is written and hashed.
TEST_F(PinnedSliceRuns, ReceiptsVerifyAsAReaderVerifiesThem) {
  for (std::size_t index = 0; index < 3; ++index) {
    Value body = receipt(index);
    const std::string execution_id(body.find("executionId")->as_string());
    const std::string fingerprint(body.find("receiptFingerprintSha256")->as_string());
    body.as_object().erase("executionId");
    body.as_object().erase("receiptFingerprintSha256");
    const std::string body_text = qjson::canonical_json::write(body);
    EXPECT_EQ(body_text, run(index).response.find("receiptCanonicalBodyJson")->as_string());
    EXPECT_EQ(qjson::sha256_bytes(body_text), fingerprint);
    // The id is a prefix and the first 20 hex digits in upper case: for slice 0, whose fingerprint
    // starts 90a0b669d3b1d5d3f512, it is TGSX-90A0B669D3B1D5D3F512.
    EXPECT_EQ(execution_id, "TGSX-" + tce::text::ascii_upper(fingerprint.substr(0, 20)));
    EXPECT_EQ(fingerprint, kGoldenReceiptFingerprints[index]) << "slice " << index;
  }
}

TEST_F(PinnedSliceRuns, ReceiptsNameThePinnedIdentitiesAndRange) {
  auto dataset = load_embedded_dataset();
  ASSERT_TRUE(dataset);
  for (std::size_t index = 0; index < 3; ++index) {
    const pinned::PinnedSlice& row = pinned::kSlices[index];
    const Value& r = receipt(index);
    // A key that starts with a slash is looked up as a JSON pointer, any other as a direct member
    // of the receipt.
    const std::pair<const char*, std::string_view> identities[] = {
        {"schema", "quenrith.tilvar_grid_slice_execution_receipt.v1"},
        {"roundId", pinned::kRoundId},
        {"roundFingerprintSha256", pinned::kRoundFingerprintSha256},
        {"sliceId", row.slice_id},
        {"sliceFingerprintSha256", row.slice_fingerprint_sha256},
        {"workloadId", pinned::kWorkloadId},
        {"workloadFingerprintSha256", pinned::kWorkloadFingerprintSha256},
        {"datasetFingerprintSha256", pinned::kDatasetFingerprintSha256},
        {"trainingFingerprintSha256", dataset->training_fingerprint},
        {"/backend/engine", "tilvarscript_cuda_engine"},
    };
    for (const auto& [key, value] : identities) {
      const Value* found = key[0] == '/' ? qjson::value_at(r, key) : r.find(key);
      ASSERT_NE(found, nullptr) << key;
      EXPECT_EQ(*found, Value(value)) << key;
    }
    // The range is half open, so its length is the plain difference of its ends, and the candidate
    // at position i must carry the global index start + i.
    const std::uint64_t count = row.end_exclusive - row.start_inclusive;
    EXPECT_EQ(*r.find("sliceIndex"), Value::unsigned_integer(index));
    EXPECT_EQ(*r.find("candidatesEvaluated"), Value::unsigned_integer(count));
    EXPECT_EQ(*qjson::value_at(r, "/candidateRange/startInclusive"),
              Value::unsigned_integer(row.start_inclusive));
    EXPECT_EQ(*qjson::value_at(r, "/candidateRange/candidateUniverseSize"),
              Value::unsigned_integer(100));
    EXPECT_EQ(*r.find("formalVerdictEligible"), Value(false));
    EXPECT_EQ(*qjson::value_at(r, "/cpuReplay/reconciled"), Value(true));

    const qjson::Array& candidates = r.find("candidates")->as_array();
    ASSERT_EQ(candidates.size(), count);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      EXPECT_EQ(*candidates[i].find("globalIndex"),
                Value::unsigned_integer(row.start_inclusive + i));
    }

    const Value& diagnostics = *run(index).response.find("diagnostics");
    const std::uint64_t elapsed_ms = diagnostics.find("elapsedMs")->as_unsigned();
    // A run that takes 0 ms counts as 1 ms, which avoids a division by zero: 33 candidates then
    // give a rate of 33000. The comparison is exact, so the worker's figure must be the same
    // double.
    const double expected_rate = static_cast<double>(count) * 1000.0 /
                                 (elapsed_ms == 0 ? 1.0 : static_cast<double>(elapsed_ms));
    EXPECT_EQ(diagnostics.find("candidatesPerSecond")->as_float(), expected_rate);
  }
  EXPECT_EQ(receipt(1).find("candidates")->as_array().size(), 33u);
}

// Checks the receipt's inner hashes and repeats the CPU replay in this process, using the best
// candidate's parameters and the embedded training bars.
TEST_F(PinnedSliceRuns, CandidatesAndReplayAreContentAddressed) {
  const std::string contract = testing::read_fixture("contract.tilvar");
  auto plan = tce::parse_tilvarscript_plan(contract);
  ASSERT_TRUE(plan);
  auto dataset = load_embedded_dataset();
  ASSERT_TRUE(dataset);
  for (std::size_t index = 0; index < 3; ++index) {
    const Value& r = receipt(index);
    const Value* best_in_list = nullptr;
    for (const Value& candidate : r.find("candidates")->as_array()) {
      // A fingerprint cannot cover itself, so the candidate is hashed without that member.
      Value addressed = candidate;
      addressed.as_object().erase("candidateFingerprintSha256");
      EXPECT_EQ(candidate.find("candidateFingerprintSha256")->as_string(),
                qjson::sha256_value(addressed));
      // The best candidate is matched by global index first and compared whole afterwards, so a
      // copy that differs in any member fails.
      if (*candidate.find("globalIndex") == *qjson::value_at(r, "/bestCandidate/globalIndex")) {
        best_in_list = &candidate;
      }
    }
    const Value& best = *r.find("bestCandidate");
    ASSERT_NE(best_in_list, nullptr);
    EXPECT_EQ(best, *best_in_list);
    EXPECT_EQ(*qjson::value_at(r, "/cpuReplay/metrics"), *best.find("trainingMetrics"));

    // The replay's fingerprint covers its full metrics, trade log included.
    tce::ParamSet params;
    // Each parameter is a two-element array of name and number.
    for (const Value& pair : best.find("params")->as_array()) {
      params.emplace_back(pair.as_array()[0].as_string(), pair.as_array()[1].as_float());
    }
    // The replay matches only if plan, bars, fee and mode are the ones the worker used. The fee of
    // 10 basis points is 0.1 percent.
    const tce::BacktestRequest request{.plan = tce::apply_sweep_params_to_plan(*plan, params),
                                       .bars = dataset->training_bars,
                                       .fee_bps = 10.0,
                                       .mode = tce::ExecutionMode::CpuReference};
    auto metrics = tce::cpu::run_cpu_reference(request);
    ASSERT_TRUE(metrics);
    // An empty trade log would make the claim that the hash covers it prove nothing.
    EXPECT_GT(metrics->trade_log.size(), 0u);
    EXPECT_EQ(qjson::value_at(r, "/cpuReplay/metricsFingerprintSha256")->as_string(),
              qjson::sha256_value(tce::metrics_to_json(*metrics)));
  }
}

// The environment has no say in the result, not even a variable that a library
// would follow by default: here a configuration that leaves no digest at all.
TEST_F(PinnedSliceRuns, RepeatIdenticallyWhateverTheEnvironment) {
  // The process id in the name keeps test processes that run at the same time from sharing the
  // file.
  const std::string config =
      ::testing::TempDir() + "no_digest_" + std::to_string(::getpid()) + ".cnf";
  {
    std::ofstream out(config);
    // This OpenSSL configuration activates only the null provider, which offers no algorithms, so
    // a digest fetched through the default configuration would fail.
    out << "openssl_conf = init\n[init]\nproviders = providers\n"
           "[providers]\nnull = null\n[null]\nactivate = 1\n";
  }
  // The variable is set in the test process because the worker inherits its environment through
  // fork and execv. It is unset straight after the run, so later tests do not see it.
  ASSERT_EQ(::setenv("OPENSSL_CONF", config.c_str(), 1), 0);
  const testing::ProcessResult again = run_worker(testing::read_fixture("slice-0.json"));
  ::unsetenv("OPENSSL_CONF");
  std::remove(config.c_str());
  ASSERT_EQ(again.exit_status, 0) << again.err;
  auto response = qjson::read(again.out);
  ASSERT_TRUE(response);
  EXPECT_EQ(without_diagnostics(*response), without_diagnostics(run(0).response));
}

TEST_F(PinnedSliceRuns, RepeatIdenticallyWhateverTheInputLayout) {
  // The pinned slice compacted, then padded with white space to exactly the bound.
  std::string padded = qjson::canonical_json::write(testing::read_fixture_document("slice-0.json"));
  // The resize would cut a text longer than the bound, leaving broken JSON; exit status 0 below
  // rules that out. It also shows that an input of exactly kInputBound bytes is accepted.
  padded.resize(kInputBound, ' ');
  const testing::ProcessResult again = run_worker(padded);
  ASSERT_EQ(again.exit_status, 0) << again.err;
  auto response = qjson::read(again.out);
  ASSERT_TRUE(response);
  EXPECT_EQ(without_diagnostics(*response), without_diagnostics(run(0).response));
}

}  // namespace
}  // namespace tilvar
