// The tool's streams as a hostile caller meets them: standard output that
// refuses the answer, documents that carry a key twice, and one file named
// twice. Driven as processes, with the shell arranging the broken stdout.
#include <string>
#include <vector>

#include "tilvar_test_support.h"

namespace tilvar::testing {
namespace {

using qjson::Value;

// Runs tilvar with its stdout redirected by `redirection` (a shell word such
// as ">/dev/full" or ">&-").
ProcessOutcome run_tilvar_with_stdout(const std::string& redirection,
                                      std::vector<std::string> arguments,
                                      std::string stdin_bytes = {}) {
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" " + redirection, kTilvar};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  return run_program("/bin/sh", std::move(shell), std::move(stdin_bytes));
}

class StreamsTest : public ::testing::Test {
 protected:
  void SetUp() override { responses_ = write_pinned_responses(dir_); }

  ScratchDir dir_;
  std::vector<std::string> responses_;
};

// Every command that answers on stdout says so on stderr when it cannot, and
// leaves nothing half-written: `report`'s picture, written before the answer,
// is whole.
TEST_F(StreamsTest, AnAnswerStdoutRefusesBecomesAnErrorDocument) {
  const std::string contract =
      "entry:\n condition: ema(fast) crosses above ema(slow)\nparams:\n"
      " fast: min=2 max=4 type=int\n slow: min=3 max=5 type=int\n";
  const std::string sweep = qjson::canonical_json::write(
      Value(qjson::Object{{"contract", contract},
                          {"end", Value::unsigned_integer(4)},
                          {"start", Value::unsigned_integer(0)},
                          {"universeSize", Value::unsigned_integer(4)}}));
  const std::string picture = dir_.file("round.svg");
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string stdin_bytes;
  };
  const Case cases[] = {
      {"verify", {"verify"}, pinned_response_text(0)},
      {"sweep", {"sweep"}, sweep},
      {"round merge", round_merge_arguments(responses_), ""},
      {"round run",
       {"round", "run", "--worker", kWorker, slice_path(0), slice_path(1), slice_path(2)},
       ""},
      {"report", {"report", "--out", picture, responses_[0]}, ""},
      {"--help", {"--help"}, ""},
  };
  const struct {
    const char* redirection;
    const char* reason;
  } streams[] = {{">/dev/full", "No space left on device"}, {">&-", "Bad file descriptor"}};
  for (const auto& stream : streams) {
    for (const Case& c : cases) {
      const ProcessOutcome outcome =
          run_tilvar_with_stdout(stream.redirection, c.arguments, c.stdin_bytes);
      EXPECT_EQ(failure_of(outcome), std::string("cannot write stdout: ") + stream.reason)
          << c.name << " " << stream.redirection;
    }
  }
  EXPECT_TRUE(run_program("/usr/bin/xmllint", {"--noout", picture}).exited_with(0));
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// A key given twice makes one text two documents; every reader of the tool
// refuses it with the key's path and where its second occurrence starts.
// A file that takes only part of an answer keeps none of it: an answer
// written at once (backtest) and a listing written as it is walked (sweep)
// alike, and a file opened for appending keeps what it held before. A file
// size limit stands in for a full disk.
TEST_F(StreamsTest, AFileThatCannotTakeTheWholeAnswerKeepsNone) {
  const std::string contract = (kSourceDir / "fixtures" / "contract.tilvar").string();
  const std::string bars = (kSourceDir / "fixtures" / "market_bars.json").string();
  const std::vector<std::vector<std::string>> commands = {
      {"backtest", contract, "--bars", bars, "--fee-bps", "10"},
      {"sweep", contract, "--universe", "100"},
  };
  for (const std::vector<std::string>& command : commands) {
    for (const char* redirection : {">", ">>"}) {
      const std::string answer = dir_.write("answer.json", "kept before\n");
      std::vector<std::string> shell = {"-c",
                                        "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\" " +
                                            std::string(redirection) + "'" + answer + "'",
                                        kTilvar};
      shell.insert(shell.end(), command.begin(), command.end());
      const ProcessOutcome outcome = run_program("/bin/bash", shell);
      EXPECT_EQ(failure_of(outcome), "cannot write stdout: File too large")
          << command.front() << " " << redirection;
      EXPECT_EQ(read_text(answer), std::string(redirection) == ">>" ? "kept before\n" : "")
          << command.front() << " " << redirection;
    }
  }
}

TEST_F(StreamsTest, DocumentsWithAKeyGivenTwiceAreRefused) {
  const std::string genuine = pinned_response_text(0);
  // A receipt in front of the genuine response: a reader keeping the first key
  // would see this one.
  const std::string shadowed = "{\"receipt\":{\"fake\":1}," + genuine.substr(1);
  const std::size_t second_receipt = shadowed.find("\"receipt\":", 2);
  std::string index_twice = genuine;
  const std::string index = "\"sliceIndex\":0";
  index_twice.replace(index_twice.find(index), index.size(), "\"sliceIndex\":7," + index);
  const std::size_t second_index = index_twice.find(index);
  const struct {
    const char* name;
    std::string text;
    std::string error;  // after "<what> is not one JSON document: "
  } forged[] = {
      {"receipt twice", shadowed,
       "duplicate key at /receipt, byte " + std::to_string(second_receipt)},
      {"slice index twice", index_twice,
       "duplicate key at /receipt/sliceIndex, byte " + std::to_string(second_index)},
  };
  for (const auto& f : forged) {
    const std::string file = dir_.write("forged.json", f.text);
    EXPECT_EQ(failure_of(run_tilvar({"verify"}, f.text)),
              "input is not one JSON document: " + f.error)
        << f.name;
    const std::string in_file = file + " is not one JSON document: " + f.error;
    EXPECT_EQ(failure_of(run_tilvar(round_merge_arguments({responses_[1], file, responses_[2]}))),
              in_file)
        << f.name;
    EXPECT_EQ(failure_of(run_tilvar({"report", "--out", dir_.file("r.svg"), file})), in_file)
        << f.name;
  }
  // The worker keeps its own rule: a later key replaces an earlier one.
  EXPECT_TRUE(run_program(kWorker, {}, "{\"schema\":1," + read_text(slice_path(0)).substr(1))
                  .exited_with(0));
}

TEST_F(StreamsTest, OneFileNamedTwiceIsRefusedBeforeAnyIsRead) {
  // Not JSON at all: reading it first would fail differently.
  const std::string junk = dir_.write("junk.json", std::string(1 << 20, '['));
  const std::string link = dir_.file("link.json");
  std::filesystem::create_symlink(junk, link);
  EXPECT_EQ(failure_of(run_tilvar(round_merge_arguments({junk, responses_[0], junk}))),
            junk + " is the same file as " + junk);
  EXPECT_EQ(failure_of(run_tilvar(round_merge_arguments({responses_[0], junk, link}))),
            link + " is the same file as " + junk);
  EXPECT_TRUE(failure_of(run_tilvar(round_merge_arguments({junk, dir_.file("absent.json")})))
                  .starts_with(dir_.file("absent.json") + ": cannot open: "));
}

}  // namespace
}  // namespace tilvar::testing
