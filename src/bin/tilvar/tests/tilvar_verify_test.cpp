// `tilvar verify` on the worker's responses to the pinned slices, and on
// tampered copies of them: each edit must be caught by the check that guards it.
#include <functional>
#include <string>
#include <vector>

#include "tilvar_core/documents/receipt_verify.h"
#include "tilvar_test_support.h"

namespace tilvar::testing {
namespace {

using qjson::Value;

// Names and order of the checks reported for a pinned response without `--replay`. The tests
// compare the whole vector, so a check added, dropped or moved in the tool has to be mirrored
// here.
const std::vector<std::string> kStaticChecks = {
    "response-envelope", "receipt-canonical-body", "receipt-fingerprint",
    "execution-id",      "candidate-records",      "candidate-fingerprints",
    "candidate-range",   "best-candidate",         "replay-metrics"};

// A missing or non-array `checks` member gives an empty list, so the caller's comparison fails
// with a readable difference and no null pointer is followed.
std::vector<std::string> passed_checks(const Value& answer) {
  std::vector<std::string> names;
  if (const Value* checks = answer.find("checks"); checks != nullptr && checks->is_array()) {
    for (const Value& name : checks->as_array()) names.emplace_back(name.as_string());
  }
  return names;
}

// The reference points into `response`, so an edit through it changes the document itself. The
// body text and fingerprints stay as they were until the caller recomputes them.
qjson::Array& candidates_of(Value& response) {
  return receipt_of(response).as_object().at("candidates").as_array();
}

// The position of a candidate that is not the best one.
std::size_t ordinary_position(Value& response) {
  // The receipt holds the best candidate a second time as a copy. Editing that record among the
  // candidates would also break its match with the copy, so the tamperings pick another one.
  const Value& best = *receipt_of(response).find("bestCandidate");
  const qjson::Array& candidates = candidates_of(response);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!(candidates[i] == best)) return i;
  }
  // Reached when no record differs from the best. Swapping `bestCandidate` for this one would then
  // change nothing, so the pinned slices need at least two different records.
  return 0;
}

// Changes a value and not just its spelling, and keeps it a float. The quality score is left
// alone, so the choice of the best candidate is unaffected.
void bump_equity(Value& record) {
  Value& figure = record.as_object().at("trainingMetrics").as_object().at("equityFinal");
  figure = Value::from_f64(figure.as_float() + 1.0);
}

void refingerprint(Value& record) {
  qjson::Object addressed = record.as_object();
  // A hash cannot cover itself, so the address is taken over the record without that member. The
  // erase works on a copy, and the record keeps its place and its other members.
  addressed.erase("candidateFingerprintSha256");
  record.as_object()["candidateFingerprintSha256"] = qjson::sha256_value(Value(addressed));
}

std::string verify_failure(const Value& response, std::vector<std::string> extra = {}) {
  std::vector<std::string> arguments = {"verify"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  // The edited document goes through the canonical writer, which keeps integers and floats apart
  // (`5` against `5.0`). The re-serialisation test depends on that.
  return failure_of(run_tilvar(arguments, qjson::canonical_json::write(response)));
}

TEST(VerifyTest, PinnedResponsesPassEveryCheckAndReplay) {
  for (int index = 0; index < 3; ++index) {
    const ProcessOutcome plain = run_tilvar({"verify"}, pinned_response_text(index));
    EXPECT_EQ(passed_checks(answer_of(plain)), kStaticChecks) << index;

    // Replay needs the slice the response was made from, hence the same index for both.
    const ProcessOutcome replayed =
        run_tilvar({"verify", "--replay", slice_path(index)}, pinned_response_text(index));
    std::vector<std::string> all = kStaticChecks;
    // The replay check is reported after the static ones, so it belongs at the end of the list.
    all.push_back("replay-receipt");
    EXPECT_EQ(passed_checks(answer_of(replayed)), all) << index;
  }
}

// The view verification hands on agrees with the receipt it was read from, so
// that merge and report can read it instead of the document.
TEST(VerifyTest, TheViewIsTheReceiptTyped) {
  for (int index = 0; index < 3; ++index) {
    const Value response = pinned_response(index);
    auto verified = verify_response(response, std::nullopt);
    ASSERT_TRUE(verified.has_value()) << verified.error().text();
    const ReceiptView& view = verified->view;
    const Value& receipt = *response.find("receipt");
    // Compares addresses, not contents: the view points into `response`, which therefore has to
    // outlive it.
    EXPECT_EQ(view.receipt, &receipt);
    EXPECT_EQ(view.body_text, response.find("receiptCanonicalBodyJson")->as_string());
    EXPECT_EQ(view.execution_id, receipt.find("executionId")->as_string());
    const Value& range = *receipt.find("candidateRange");
    EXPECT_EQ(view.range.start, range.find("startInclusive")->as_unsigned());
    EXPECT_EQ(view.range.end, range.find("endExclusive")->as_unsigned());
    EXPECT_EQ(view.range.universe, 100u);
    // The range is half-open, so its length is end minus start with no correction by one.
    ASSERT_EQ(view.candidates.size(), view.range.end - view.range.start);
    for (std::size_t i = 0; i < view.candidates.size(); ++i) {
      const CandidateView& candidate = view.candidates[i];
      const Value& record = receipt.find("candidates")->as_array()[i];
      EXPECT_EQ(candidate.record, &record);
      // Candidates are in global-index order without gaps: position i holds index start + i.
      EXPECT_EQ(candidate.global_index, view.range.start + i);
      EXPECT_EQ(candidate.score, record.find("qualityScore")->number_as_f64());
      // Each entry of `params` is a name and value pair, so `[0]` picks the first parameter and
      // `[1]` its value.
      EXPECT_EQ(candidate.param("fast"),
                record.find("params")->as_array()[0].as_array()[1].number_as_f64());
      // An unknown name gives no value at all, which a caller can tell from a parameter that is
      // zero.
      EXPECT_EQ(candidate.param("absent"), std::nullopt);
    }
    // `best_position` counts within this slice's candidates. It is not a global index, and the two
    // differ whenever the range starts above 0.
    EXPECT_EQ(*view.candidates[view.best_position].record, *receipt.find("bestCandidate"));
    EXPECT_EQ(view.slice_index, std::optional<std::uint64_t>(index));
  }
}

TEST(VerifyTest, EachTamperingFailsAtItsCheck) {
  // The cases follow the order of `kStaticChecks`. Each edit repairs whatever the earlier checks
  // compare, so the failure comes from the named check and not from one before it.
  const struct {
    const char* what;
    std::function<void(Value&)> tamper;
    const char* check;
  } cases[] = {
      {"a failure document instead of a response",
       [](Value& r) {
         // Well-formed JSON with a schema and `ok` set to false, so the refusal has to come from
         // the envelope check and not from the parser.
         r = qjson::read(R"({"error":{"code":"x","message":"slice index is invalid"},)"
                         R"("ok":false,"schema":"quenrith.tilvar_grid_slice_cli_response.v1"})")
                 .value();
       },
       "response-envelope"},
      {"a metric changed in the receipt only",
       [](Value& r) { bump_equity(candidates_of(r)[ordinary_position(r)]); },
       "receipt-canonical-body"},
      {"a metric changed in the receipt and its body text",
       [](Value& r) {
         bump_equity(candidates_of(r)[ordinary_position(r)]);
         qjson::Object body = receipt_of(r).as_object();
         // The body text leaves out these two members. With both erased the new text agrees with
         // the edited receipt again, and only the old fingerprint gives the change away. For the
         // same reason the next case can alter `executionId` without upsetting the body text.
         body.erase("executionId");
         body.erase("receiptFingerprintSha256");
         r.as_object()["receiptCanonicalBodyJson"] = qjson::canonical_json::write(Value(body));
       },
       "receipt-fingerprint"},
      {"another execution identifier",
       [](Value& r) { receipt_of(r).as_object()["executionId"] = "TGSX-00000000000000000000"; },
       "execution-id"},
      {"an extra member in a record, re-addressed and resealed",
       [](Value& r) {
         Value& record = candidates_of(r)[ordinary_position(r)];
         record.as_object()["note"] = "better";
         // The record's address is part of the receipt body, so it must be renewed before
         // resealing. In the reverse order the receipt would be sealed over the old address.
         refingerprint(record);
         reseal(r);
       },
       "candidate-records"},
      {"a metric changed and the receipt resealed",
       [](Value& r) {
         // No `refingerprint` here: the receipt is consistent as a whole, but the record no longer
         // matches its own address.
         bump_equity(candidates_of(r)[ordinary_position(r)]);
         reseal(r);
       },
       "candidate-fingerprints"},
      {"a candidate dropped and the receipt resealed",
       [](Value& r) {
         qjson::Array& candidates = candidates_of(r);
         // Dropping a candidate other than the best leaves `bestCandidate` with its record, so
         // only the count and the indexes disagree with the declared range.
         candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(ordinary_position(r)));
         reseal(r);
       },
       "candidate-range"},
      {"bestCandidate swapped for another candidate and resealed",
       [](Value& r) {
         // The substitute is a complete record with a valid address, so nothing but the rule for
         // choosing the best can reject it.
         receipt_of(r).as_object()["bestCandidate"] = candidates_of(r)[ordinary_position(r)];
         reseal(r);
       },
       "best-candidate"},
      {"the replay summary changed and resealed",
       [](Value& r) {
         Value& trades = receipt_of(r)
                             .as_object()
                             .at("cpuReplay")
                             .as_object()
                             .at("metrics")
                             .as_object()
                             .at("closedTrades");
         trades = Value::unsigned_integer(trades.as_unsigned() + 1);
         reseal(r);
       },
       "replay-metrics"},
  };
  for (const auto& c : cases) {
    // The edits work in place, so each case starts from a fresh copy.
    Value response = pinned_response(1);
    c.tamper(response);
    const std::string message = verify_failure(response);
    // Including ` failed: ` in the prefix makes the whole check name match, not just its
    // beginning.
    EXPECT_TRUE(message.starts_with("check " + std::string(c.check) + " failed: "))
        << c.what << " -> " << message;
  }
}

TEST(VerifyTest, ReplayCatchesWhatNoStaticCheckCan) {
  // A consistent forgery: one candidate's metric changed, its address and the
  // receipt recomputed. Only evaluating the slice again reveals it.
  Value forged = pinned_response(0);
  Value& record = candidates_of(forged)[ordinary_position(forged)];
  bump_equity(record);
  refingerprint(record);
  reseal(forged);
  const std::string text = qjson::canonical_json::write(forged);
  // Shows that the forgery really is consistent. Without this, the replay failure below would not
  // prove that replay is needed.
  EXPECT_EQ(passed_checks(answer_of(run_tilvar({"verify"}, text))), kStaticChecks);
  EXPECT_EQ(failure_of(run_tilvar({"verify", "--replay", slice_path(0)}, text)),
            "check replay-receipt failed: evaluating " + slice_path(0) +
                " again gives a receipt that differs in candidates");

  const std::string wrong_slice =
      failure_of(run_tilvar({"verify", "--replay", slice_path(1)}, pinned_response_text(0)));
  EXPECT_TRUE(wrong_slice.starts_with("check replay-receipt failed: evaluating ")) << wrong_slice;
  // The response is genuine but belongs to another slice. Only `sliceIndex` is looked for, so the
  // test does not depend on which other members the message lists.
  EXPECT_NE(wrong_slice.find("sliceIndex"), std::string::npos) << wrong_slice;

  const std::string missing = failure_of(
      run_tilvar({"verify", "--replay", "/nonexistent/slice.json"}, pinned_response_text(0)));
  EXPECT_EQ(missing,
            "check replay-receipt failed: /nonexistent/slice.json: cannot open: No such file or "
            "directory");
}

TEST(VerifyTest, NamesTheFirstNumberAReserialisedReceiptWritesDifferently) {
  // Edits to the receipt alone, its body text kept: numbers that only change
  // their text point at a JSON tool; any other change is reported as such.
  const auto first_fast = [](Value& r) -> Value& {
    // The explicit `Value&` return type matters: a lambda without it would return a copy, and the
    // assignments below would leave the response unchanged.
    return candidates_of(r)[0].as_object().at("params").as_array()[0].as_array()[1];
  };
  const std::string generic =
      "check receipt-canonical-body failed: the receipt without executionId and "
      "receiptFingerprintSha256 is not receiptCanonicalBodyJson";
  // `from` is the number's text in the kept body, `to` its text in the edited receipt.
  const auto rewritten = [](std::string path, std::string from, std::string to) {
    return "check receipt-canonical-body failed: " + path + ": " + from + " was written as " + to +
           ": the file was re-serialised; keep the worker's bytes";
  };
  const struct {
    const char* what;
    std::function<void(Value&)> edit;
    std::string message;
  } cases[] = {
      {"a float written as an integer",
       [&](Value& r) { first_fast(r) = Value::unsigned_integer(5); },
       rewritten("/candidates/0/params/0/1", "5.0", "5")},
      {"an integer written as a float, before a later change",
       [&](Value& r) {
         // The value is still 34 and only its text changes. The message names one difference, the
         // first: `candidateRange` precedes `candidates` in byte order because `R` sorts before
         // `s`.
         receipt_of(r).as_object().at("candidateRange").as_object()["candidateCount"] =
             Value::from_f64(34.0);
         first_fast(r) = Value::unsigned_integer(5);
       },
       rewritten("/candidateRange/candidateCount", "34", "34.0")},
      {"a number's text and another number's value",
       [&](Value& r) {
         first_fast(r) = Value::unsigned_integer(5);
         // A changed value outweighs the changed spelling before it, so the hint about
         // re-serialising must not appear.
         bump_equity(candidates_of(r)[1]);
       },
       generic},
      {"a number's text and a string",
       [&](Value& r) {
         first_fast(r) = Value::unsigned_integer(5);
         receipt_of(r).as_object()["sliceId"] = "TGS-00000000000000000000";
       },
       generic},
  };
  for (const auto& c : cases) {
    Value response = pinned_response(0);
    // The expected messages quote `5.0` and `5`, so the pinned parameter has to be 5.0 for the
    // table to hold.
    ASSERT_EQ(first_fast(response), Value::from_f64(5.0));
    c.edit(response);
    EXPECT_EQ(verify_failure(response), c.message) << c.what;
  }
}

TEST(SelectBestPositionTest, FollowsTheWorkersRule) {
  const Value nan;  // a null score stands for NaN
  const auto f = [](double d) { return Value::from_f64(d); };
  const struct {
    std::vector<Value> scores;
    std::optional<std::size_t> best;
  } cases[] = {
      {{}, std::nullopt},
      {{f(1.0), f(3.0), f(3.0), f(2.0)}, 1},  // equal scores keep the earlier
      {{f(-10000.0), f(-10000.0)}, 0},        // no trades anywhere: the first
      {{nan, f(5.0), f(9.0)}, 0},             // a NaN first is never replaced
      {{f(1.0), nan, f(0.5)}, 0},             // a later NaN never wins
      {{f(1.0), nan, f(2.0)}, 2},
  };
  for (const auto& c : cases) {
    // The pointers refer to the scores in the table, which outlives the call. In the last row 1.0
    // is taken first, the NaN does not displace it and 2.0 does, which gives position 2.
    std::vector<const Value*> pointers;
    for (const Value& score : c.scores) pointers.push_back(&score);
    EXPECT_EQ(select_best_position(pointers), c.best) << c.scores.size();
  }
}

}  // namespace
}  // namespace tilvar::testing
