// The command line: parsing in-process from a table of argv -> result, help
// texts from the command table, and the file forms of backtest and sweep
// against their JSON forms, driven as processes.
#include <string>
#include <vector>

#include "cli/cli.h"
#include "tilvar_test_support.h"

namespace tilvar::testing {
namespace {

using Kind = ParsedLine::Kind;

// The parser expects the program's name as the first word, as in argv. The words are taken by
// value, so a case's own list stays as it was and can still be printed on failure.
std::vector<std::string> line_of(std::vector<std::string> words) {
  words.insert(words.begin(), "tilvar");
  return words;
}

std::string shown(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += word + " ";
  return text;
}

TEST(CommandLineParseTest, LinesGiveTheirTypedArguments) {
  BacktestArguments file_backtest{.contract_file = "c.tvs",
                                  .bars_file = "bars.json",
                                  .from = 5,
                                  .to = 800,
                                  .fee_bps = 2.5,
                                  .params = {{"fast", 12.0}, {"takeProfitPct", -0.5}}};
  SweepArguments file_sweep{.contract_file = "c.tvs", .universe = 100, .range = std::pair{3u, 9u}};
  SweepArguments evaluated_sweep{.contract_file = "c.tvs",
                                 .universe = 19635,
                                 .bars_file = "bars.json",
                                 .to = 800,
                                 .fee_bps = 10.0};
  WalkForwardArguments file_walk{.contract_file = "c.tvs",
                                 .bars_file = "bars.json",
                                 .external_file = "ext.json",
                                 .universe = 100,
                                 .train = 400,
                                 .test = 100,
                                 .step = 50,
                                 .from = 10,
                                 .to = 990,
                                 .fee_bps = 10.0,
                                 .threads = 3,
                                 .progress = false};
  RoundRunArguments round_run;
  round_run.jobs = 3;
  round_run.out = "round/";
  round_run.slices = {"s0.json", "--s1.json"};
  const struct {
    std::vector<std::string> words;
    Arguments expected;
  } cases[] = {
      {{"backtest"}, BacktestArguments{}},
      {{"backtest", "c.tvs", "--set", "fast=12", "--bars", "bars.json", "--fee-bps=2.5", "--from",
        "5", "--to", "800", "--set=takeProfitPct=-0.5"},
       file_backtest},
      {{"sweep"}, SweepArguments{}},
      {{"sweep", "--range", "3:9", "c.tvs", "--universe", "100"}, file_sweep},
      {{"sweep", "c.tvs", "--universe", "19635", "--bars", "bars.json", "--to", "800", "--fee-bps",
        "10"},
       evaluated_sweep},
      {{"sweep", "c.tvs", "--universe", "2", "--bars", "b.json", "--fee-bps", "0", "--external",
        "e.json", "--top", "1", "--progress"},
       SweepArguments{.contract_file = "c.tvs",
                      .universe = 2,
                      .bars_file = "b.json",
                      .fee_bps = 0.0,
                      .external_file = "e.json",
                      .top = 1,
                      .progress = true}},
      {{"sweep", "merge", "a.json", "b.json", "--allow-gaps"},
       SweepMergeArguments{.answers = {"a.json", "b.json"}, .allow_gaps = true}},
      {{"sweep", "merge", "a.json", "--contract", "c.tvs", "--bars", "b.json", "--to", "800",
        "--fee-bps", "10", "--recompute", "all", "--threads", "2"},
       SweepMergeArguments{
           .answers = {"a.json"},
           .inputs =
               SweepArguments{
                   .contract_file = "c.tvs", .bars_file = "b.json", .to = 800, .fee_bps = 10.0},
           .threads = 2}},
      {{"sweep", "merge", "a.json", "--contract", "c.tvs", "--bars", "b.json", "--fee-bps", "0"},
       SweepMergeArguments{
           .answers = {"a.json"},
           .inputs =
               SweepArguments{.contract_file = "c.tvs", .bars_file = "b.json", .fee_bps = 0.0},
           .recompute = 16}},
      {{"walk-forward", "--threads", "2"}, WalkForwardArguments{.threads = 2}},
      {{"walk-forward", "c.tvs",    "--bars",    "bars.json", "--universe",   "100",
        "--train",      "400",      "--test",    "100",       "--step",       "50",
        "--from",       "10",       "--to",      "990",       "--fee-bps",    "10",
        "--external",   "ext.json", "--threads", "3",         "--no-progress"},
       file_walk},
      {{"verify"}, VerifyArguments{}},
      {{"verify", "--replay=s.json"}, VerifyArguments{.replay = "s.json"}},
      {{"verify", "a.json", "--workload", "w.json", "--slice", "s.json", "--dataset", "d.json",
        "b.json"},
       VerifyArguments{.dataset = "d.json",
                       .workload = "w.json",
                       .slices = {"s.json"},
                       .responses = {"a.json", "b.json"}}},
      {{"round", "verdict", "--dataset", "d.json", "a.json", "--slice", "s0.json",
        "--workload=w.json", "--slice", "s1.json", "b.json"},
       RoundVerdictArguments{.dataset = "d.json",
                             .workload = "w.json",
                             .slices = {"s0.json", "s1.json"},
                             .responses = {"a.json", "b.json"}}},
      {{"round", "merge", "a.json", "--slice", "s0.json", "run", "--slice=s1.json", "b.json"},
       RoundMergeArguments{.slices = {"s0.json", "s1.json"},
                           .responses = {"a.json", "run", "b.json"}}},
      {{"round", "run", "--jobs", "3", "--out", "round/", "--", "s0.json", "--s1.json"}, round_run},
      {{"report", "a.json", "--html", "--out", "r.html", "--x", "fast", "--y", "slow", "b.json"},
       ReportArguments{.out = "r.html",
                       .html = true,
                       .x = "fast",
                       .y = "slow",
                       .responses = {"a.json", "b.json"}}},
      {{"report", "--verdict", "v.json", "--out", "r.svg", "a.json"},
       ReportArguments{.out = "r.svg", .responses = {"a.json"}, .verdict = "v.json"}},
      {{"report", "--sweep", "s.json", "--html", "--out", "s.html", "--x", "fast", "--y", "slow"},
       ReportArguments{.out = "s.html", .html = true, .x = "fast", .y = "slow", .sweep = "s.json"}},
      {{"report", "--verdict", "v.json", "--workload", "w.json", "--out", "r.svg", "a.json",
        "--slice", "s.json", "--dataset=d.json"},
       ReportArguments{.out = "r.svg",
                       .responses = {"a.json"},
                       .verdict = "v.json",
                       .dataset = "d.json",
                       .workload = "w.json",
                       .slices = {"s.json"}}},
  };
  for (const auto& c : cases) {
    const ParsedLine line = parse_command_line(line_of(c.words));
    ASSERT_EQ(line.kind, Kind::Run) << shown(c.words) << line.text;
    EXPECT_TRUE(line.arguments == c.expected) << shown(c.words);
  }
}

// Each bad line gives one line that names what is wrong, and the usage of the
// command it was meant for.
TEST(CommandLineParseTest, BadLinesNameTheBadArgument) {
  const struct {
    std::vector<std::string> words;
    std::string complaint;  // a part of the one-line complaint
    std::string usage;      // a part of the usage that follows
  } cases[] = {
      {{}, "no command given", "tilvar round run"},
      {{"backtests"}, "unknown command backtests", "tilvar report"},
      {{"backtest", "--bars"}, "--bars", "tilvar backtest CONTRACT_FILE"},
      {{"backtest", "c.tvs", "--bars", "a", "--bars", "b"}, "--bars", "tilvar backtest"},
      {{"backtest", "c.tvs", "--bar", "a"}, "--bar", "tilvar backtest"},
      {{"backtest", "c.tvs", "d.tvs", "--bars", "a"}, "d.tvs", "tilvar backtest"},
      {{"backtest", "c.tvs"}, "needs --bars", "tilvar backtest"},
      {{"backtest", "--bars", "a"}, "--bars needs CONTRACT_FILE", "tilvar backtest"},
      {{"backtest", "--set", "fast=1"}, "--set needs CONTRACT_FILE", "tilvar backtest"},
      {{"backtest", "c.tvs", "--bars", "a", "--from", "-1"},
       "--from needs a whole number, got -1",
       ""},
      {{"backtest", "c.tvs", "--bars", "a", "--to", "0x10"},
       "--to needs a whole number, got 0x10",
       ""},
      {{"backtest", "c.tvs", "--bars", "a", "--from", "9", "--to", "3"},
       "--from 9 is after --to 3",
       ""},
      {{"backtest", "c.tvs", "--bars", "a", "--fee-bps", "nan"},
       "--fee-bps needs a finite number of at least 0, got nan",
       ""},
      // One grammar for every number, and checks of the command line alone
      // are usage errors in every command.
      {{"backtest", "c.tvs", "--bars", "a", "--fee-bps", " 10"},
       "--fee-bps needs a finite number of at least 0, got  10",
       ""},
      {{"backtest", "c.tvs", "--bars", "a", "--fee-bps", "+10"}, "got +10", ""},
      {{"backtest", "c.tvs", "--bars", "a", "--fee-bps", "-1e308"}, "got -1e308", ""},
      {{"backtest", "c.tvs", "--bars", "a", "--fee-bps", "1e999"}, "got 1e999", ""},
      {{"sweep", "c.tvs", "--universe", "9", "--top", " 3"},
       "--top needs a whole number of at least 1, got  3",
       ""},
      {{"sweep", "c.tvs", "--universe", "9", "--top", "3.0"}, "got 3.0", ""},
      {{"sweep", "c.tvs", "--universe", "9", "--top", "1"}, "--top needs --bars BARS_FILE", ""},
      {{"sweep", "c.tvs", "--universe", "18446744073709551616"},
       "--universe needs a whole number, got 18446744073709551616",
       ""},
      {{"sweep", "c.tvs", "--universe", "100", "--range", "50:10"},
       "--range 50:10 starts after it ends",
       ""},
      {{"sweep", "c.tvs", "--universe", "100", "--range", "90:101"},
       "--range 90:101 ends beyond --universe 100",
       ""},
      {{"walk-forward", "c.tvs", "--bars", "b", "--universe", "4", "--train", "300", "--test",
        "100", "--from", "500", "--to", "100"},
       "--from 500 is after --to 100",
       ""},
      {{"walk-forward", "c.tvs", "--bars", "b", "--universe", "10000001", "--train", "3", "--test",
        "1"},
       "--universe needs a whole number from 0 to 10000000",
       ""},
      {{"report", "--out", "r.svg", "--x", "fast", "--y", "fast", "a.json"},
       "--x and --y must differ",
       ""},
      {{"round", "run", "--timeout", "1e3", "s.json"},
       "--timeout needs a whole number of seconds from 1 to 604800, got 1e3",
       ""},
      {{"backtest", "c.tvs", "--bars", "a", "--set", "fast"}, "--set needs NAME=VALUE", ""},
      {{"backtest", "c.tvs", "--bars", "a", "--set", "=3"}, "--set needs NAME=VALUE", ""},
      {{"backtest", "c.tvs", "--bars", "a", "--set", "fast=x"}, "--set needs NAME=VALUE", ""},
      {{"sweep", "c.tvs"}, "needs --universe", "tilvar sweep CONTRACT_FILE"},
      {{"sweep", "--universe", "4"}, "--universe needs CONTRACT_FILE", ""},
      {{"sweep", "c.tvs", "--universe", "4", "--range", "3"}, "--range needs START:END, got 3", ""},
      {{"sweep", "c.tvs", "--universe", "4", "--bars", "a"}, "--bars needs --fee-bps", ""},
      {{"sweep", "c.tvs", "--universe", "4", "--to", "8"}, "--to needs --bars", ""},
      {{"sweep", "c.tvs", "--universe", "4", "--universe", "5"}, "--universe", ""},
      {{"sweep", "c.tvs", "--universe", "4", "--external", "e.json"},
       "--external needs --bars",
       ""},
      {{"walk-forward", "c.tvs", "--bars", "b", "--universe", "4", "--train", "60"},
       "walk-forward CONTRACT_FILE needs --test",
       "tilvar walk-forward CONTRACT_FILE"},
      {{"walk-forward", "--train", "60"}, "--train needs CONTRACT_FILE", ""},
      {{"walk-forward", "c.tvs", "--bars", "b", "--universe", "4", "--train", "6o", "--test", "3"},
       "--train needs a whole number, got 6o",
       ""},
      {{"walk-forward", "--threads", "0"}, "--threads needs a whole number from 1 to 4096", ""},
      {{"report", "--walk-forward", "w.json", "--out", "x.svg", "a.json"},
       "report --walk-forward FILE takes no response files",
       "tilvar report --walk-forward"},
      {{"report", "--sweep", "s.json", "--out", "x.svg", "--walk-forward", "w.json"},
       "report --sweep FILE takes no response files, --walk-forward",
       "tilvar report --sweep"},
      {{"report", "--sweep", "s.json", "--out", "x.svg", "--x", "fast"},
       "--x and --y go together",
       ""},
      {{"verify", "response.json"}, "response.json", "tilvar verify"},
      {{"verify", "--replay"}, "--replay", "tilvar verify"},
      {{"sweep", "merge"}, "sweep merge needs answer files", "tilvar sweep merge"},
      {{"sweep", "merge", "a.json", "--recompute", "4"},
       "--recompute needs --contract CONTRACT_FILE and --bars BARS_FILE",
       ""},
      {{"sweep", "merge", "a.json", "--contract", "c.tvs"},
       "--contract needs --bars BARS_FILE",
       ""},
      {{"sweep", "merge", "a.json", "--contract", "c.tvs", "--bars", "b", "--fee-bps", "1",
        "--recompute", "some"},
       "--recompute needs a whole number of at least 1, got some",
       ""},
      {{"round"}, "round needs merge or run", "tilvar round merge"},
      {{"round", "split"}, "unknown round action split", "tilvar round run"},
      {{"round", "merge", "a.json"}, "round merge needs --slice SLICE_FILE for each slice", ""},
      {{"round", "merge", "--slice", "s.json"}, "round merge needs response files", ""},
      {{"round", "verdict", "--workload", "w.json", "a.json"}, "needs --dataset", ""},
      {{"round", "verdict", "--dataset", "d.json", "a.json"}, "needs --workload", ""},
      {{"round", "verdict", "--dataset", "d.json", "--workload", "w.json", "a.json"},
       "round verdict needs --slice SLICE_FILE for each slice",
       "tilvar round verdict"},
      {{"round", "verdict", "--dataset", "d.json", "--workload", "w.json", "--slice", "s.json"},
       "round verdict needs response files",
       "tilvar round verdict"},
      {{"verify", "--dataset", "d.json", "a.json"}, "a.json", "VERDICT_FILE"},
      {{"verify", "--replay", "s.json", "--dataset", "d.json", "--workload", "w.json", "a.json"},
       "--replay replays a response",
       ""},
      {{"round", "run", "--jobs", "1025", "s.json"},
       "--jobs needs a whole number from 1 to 1024",
       ""},
      {{"round", "run", "--jobs", "2", "--jobs", "3", "s.json"}, "--jobs", ""},
      {{"report", "--out", "x.svg"}, "report needs response files", "tilvar report"},
      {{"report", "--out", "", "a.json"}, "report needs --out FILE", ""},
      {{"report", "--out", "x.svg", "--y", "slow", "a.json"}, "--x and --y go together", ""},
      {{"report", "--out", "x.svg", "--html", "--html", "a.json"}, "html", ""},
      {{"report", "--out", "x.svg", "--html=no", "a.json"}, "html", ""},
      {{"report", "--out", "x.svg", "--verdict", "v.json", "--dataset", "d.json", "a.json"},
       "--dataset and --workload go together",
       "--verdict VERDICT_FILE"},
      {{"report", "--out", "x.svg", "--dataset", "d.json", "--workload", "w.json", "a.json"},
       "they need --verdict",
       ""},
      {{"report", "--walk-forward", "w.json", "--out", "x.svg", "--workload", "w.json"},
       "report --walk-forward FILE takes no response files, --x, --y, --verdict, --dataset, "
       "--workload or --slice",
       ""},
      {{"report", "--out", "x.svg", "--verdict", "v.json", "--dataset", "d.json", "--workload",
        "w.json", "a.json"},
       "computed again from --dataset, --workload and --slice together",
       ""},
  };
  for (const auto& c : cases) {
    const ParsedLine line = parse_command_line(line_of(c.words));
    ASSERT_EQ(line.kind, Kind::Usage) << shown(c.words);
    EXPECT_NE(line.text.find(c.complaint), std::string::npos) << shown(c.words) << line.text;
    EXPECT_EQ(line.text.find('\n'), std::string::npos) << shown(c.words) << line.text;
    EXPECT_TRUE(line.usage.starts_with("usage: tilvar ")) << shown(c.words) << line.usage;
    EXPECT_NE(line.usage.find(c.usage), std::string::npos) << shown(c.words) << line.usage;
  }
}

// The help of every command lists its options, and its synopsis names each of
// them, so that the usage cannot drift from what the parser accepts.
TEST(CommandLineParseTest, HelpComesFromTheTable) {
  const ParsedLine tool = parse_command_line({"tilvar", "--help"});
  ASSERT_EQ(tool.kind, Kind::Help);
  // The short option must give the same text as the long one, not just some help.
  EXPECT_EQ(parse_command_line({"tilvar", "-h"}).text, tool.text);
  const std::vector<std::vector<std::string>> commands = {
      {"backtest"},         {"sweep"}, {"verify"}, {"round", "merge"}, {"round", "run"},
      {"round", "verdict"}, {"report"}};
  for (const auto& words : commands) {
    std::vector<std::string> line = line_of(words);
    // No files or required options are given, and "round merge" alone is a usage error, so this
    // also shows that --help is answered before missing arguments are complained of.
    line.push_back("--help");
    const ParsedLine help = parse_command_line(line);
    ASSERT_EQ(help.kind, Kind::Help) << shown(words);
    // The search for options starts at this heading, so that an option mentioned earlier in the
    // text isn't taken for an entry of the list.
    const std::size_t arguments = help.text.find("\narguments:\n");
    ASSERT_NE(arguments, std::string::npos) << help.text;
    // The synopsis is all that comes before the first blank line, which may be several lines.
    const std::string synopsis = help.text.substr(0, help.text.find("\n\n"));
    // Without its leading "usage: " the synopsis must appear in the tool's own help character for
    // character, line breaks and indentation included. Changing the layout in one of the two texts
    // alone fails here.
    EXPECT_NE(tool.text.find(synopsis.substr(std::string("usage: ").size())), std::string::npos)
        << synopsis;
    // An entry is recognised by a line that starts with two spaces and two dashes; a different
    // indentation in the help would make this loop find nothing and check nothing.
    std::size_t at = help.text.find("\n  --", arguments);
    for (; at != std::string::npos; at = help.text.find("\n  --", at + 1)) {
      // Skipping three characters passes the line break and both spaces, and the name runs to the
      // next space: from "\n  --bars FILE" this takes "--bars".
      const std::string option = help.text.substr(at + 3, help.text.find(' ', at + 3) - at - 3);
      EXPECT_NE(synopsis.find(option), std::string::npos) << option << " missing in " << synopsis;
    }
  }
  // Without --help this line is refused for want of --bars, as the table of bad lines shows; with
  // it, help wins.
  EXPECT_EQ(parse_command_line({"tilvar", "backtest", "c.tvs", "--help"}).kind, Kind::Help);
  // Likewise "round" with no action is a usage error on its own but has a help text.
  EXPECT_EQ(parse_command_line({"tilvar", "round", "--help"}).kind, Kind::Help);
  const ParsedLine version = parse_command_line({"tilvar", "--version"});
  EXPECT_EQ(version.kind, Kind::Version);
  EXPECT_TRUE(version.text.starts_with("tilvar ")) << version.text;
}

// Checks what only a real process shows: exit status and which stream the text goes to. Help and
// version that were asked for go to stdout with status 0 and leave stderr empty; a bad line gives
// status 2, leaves stdout empty and writes to stderr.
TEST(CommandLineProcessTest, HelpAndVersionGoToStdout) {
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"-h"}, {"--version"}, {"sweep", "--help"}, {"round", "run", "-h"}}) {
    const ProcessOutcome outcome = run_tilvar(words);
    EXPECT_TRUE(outcome.exited_with(0)) << shown(words) << outcome.describe_end();
    EXPECT_EQ(outcome.err, "") << shown(words);
    // Only --version prints something other than a usage text, and in this list it stands as the
    // first word.
    EXPECT_TRUE(outcome.out.starts_with(words[0] == "--version" ? "tilvar " : "usage: tilvar "))
        << outcome.out;
  }
  // --top lacks its value, so the complaint comes first, after "tilvar: ", and the usage of sweep,
  // the command that was meant, follows.
  const ProcessOutcome bad = run_tilvar({"sweep", "c.tvs", "--top"});
  EXPECT_TRUE(bad.exited_with(2));
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("tilvar: ")) << bad.err;
  EXPECT_NE(bad.err.find("usage: tilvar sweep"), std::string::npos) << bad.err;
}

// The file forms read the same input as the JSON forms: the same answer byte
// for byte, including the bar window and the parameter values.
TEST(CommandLineProcessTest, FileFormsAnswerAsTheJsonForms) {
  // Runs each command twice, once from files and options and once from a JSON document built here
  // with the same content, and compares what the two print. A default or conversion that differs
  // between the forms shows up as a difference in the output.
  const std::string contract = (kSourceDir / "fixtures" / "contract.tilvar").string();
  const std::string bars = (kSourceDir / "fixtures" / "market_bars.json").string();
  const std::string contract_text = read_text(contract);
  auto all_bars = qjson::read(read_text(bars));
  ASSERT_TRUE(all_bars.has_value());
  // Copies bars 100 to 799, 700 in all. The end is exclusive, which is also how --from 100 --to
  // 800 must be read for the answers to agree.
  qjson::Array window(all_bars->as_array().begin() + 100, all_bars->as_array().begin() + 800);

  qjson::Object backtest_input;
  backtest_input.emplace("contract", contract_text);
  backtest_input.emplace("bars", window);
  // The JSON holds the floating-point number 10.0 and the command line the text "10"; both must
  // reach the engine as the same fee.
  backtest_input.emplace("feeBps", qjson::Value::from_f64(10.0));
  qjson::Array params;
  // The JSON form takes the parameters as a list of [name, value] pairs, here in the order of the
  // --set options below.
  for (const auto& [name, value] : {std::pair{"fast", 12.0}, std::pair{"slow", 22.0}}) {
    qjson::Array pair;
    pair.emplace_back(name);
    pair.push_back(qjson::Value::from_f64(value));
    params.emplace_back(std::move(pair));
  }
  backtest_input.emplace("params", std::move(params));
  const ProcessOutcome from_json =
      run_tilvar({"backtest"}, qjson::canonical_json::write(qjson::Value(backtest_input)));
  const ProcessOutcome from_files =
      run_tilvar({"backtest", contract, "--bars", bars, "--from", "100", "--to", "800", "--fee-bps",
                  "10", "--set", "fast=12", "--set", "slow=22"});
  EXPECT_EQ(answer_of(from_files), answer_of(from_json));
  // The raw output is compared as well, so the order of keys and the formatting of numbers must
  // match, not only the values.
  EXPECT_EQ(from_files.out, from_json.out);

  qjson::Object sweep_input;
  sweep_input.emplace("contract", contract_text);
  sweep_input.emplace("universeSize", qjson::Value::unsigned_integer(100));
  // The range is spelled out here but left off the command line below, so without --range the file
  // form must cover the whole universe, from 0 up to but not including 100.
  sweep_input.emplace("start", qjson::Value::unsigned_integer(0));
  sweep_input.emplace("end", qjson::Value::unsigned_integer(100));
  EXPECT_EQ(run_tilvar({"sweep", contract, "--universe", "100"}).out,
            run_tilvar({"sweep"}, qjson::canonical_json::write(qjson::Value(sweep_input))).out);
}

TEST(CommandLineProcessTest, FileFormFailuresAreErrorDocuments) {
  ScratchDir scratch;
  const std::string contract = (kSourceDir / "fixtures" / "contract.tilvar").string();
  const std::string bars = (kSourceDir / "fixtures" / "market_bars.json").string();
  const std::string object_bars = scratch.write("object.json", R"({"bars":[]})");
  const std::string missing = scratch.file("missing.json");
  const std::string short_series = scratch.write("short.json", R"({"dominance":[1.0,2.0]})");
  const struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"walk-forward", contract, "--bars", bars, "--universe", "4", "--train", "300", "--test",
        "100", "--external", short_series},
       short_series + ": series dominance has 2 entries, one per bar (1000) is needed"},
      {{"backtest", missing, "--bars", bars}, missing + ": cannot open: No such file or directory"},
      {{"backtest", contract, "--bars", missing},
       missing + ": cannot open: No such file or directory"},
      {{"backtest", contract, "--bars", object_bars},
       object_bars + ": bars must be a list of bars"},
      {{"backtest", contract, "--bars", bars, "--to", "1001"},
       bars + " holds 1000 bars, so the window 0..1001 is outside it"},
      {{"backtest", contract, "--bars", bars, "--from", "1001"},
       bars + " holds 1000 bars, so the window 1001..1000 is outside it"},
      {{"backtest", contract, "--bars", bars, "--from", "990"},
       "not enough bars: need at least 60, got 10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(run_tilvar(c.words)), c.message) << shown(c.words);
  }
}

}  // namespace
}  // namespace tilvar::testing
