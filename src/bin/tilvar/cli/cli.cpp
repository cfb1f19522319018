#include "cli/cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <exception>
#include <functional>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "cli/command.h"
#include "io/streams.h"
#include "tilvar_core/documents/document_text.h"
#include "tilvar_core/requests/input_warnings.h"

#ifndef TILVAR_VERSION
#define TILVAR_VERSION "unknown"
#endif

namespace tilvar {

namespace {

// ---------------------------------------------------------------------------
// The command table: the tool's whole vocabulary.

struct CommandSpec {
  std::vector<std::string_view> words;     // {"round", "run"}
  std::vector<std::string_view> synopsis;  // usage lines, after "tilvar "
  std::string_view summary;
  std::function<Finisher<Arguments>(CLI::App&)> declare;
};

// A command's declaration, its finisher's arguments taken as `Arguments`.
template <class Command>
std::function<Finisher<Arguments>(CLI::App&)> declared(Finisher<Command> (*declare)(CLI::App&)) {
  return [declare](CLI::App& app) -> Finisher<Arguments> {
    return [finish = declare(app)]() -> tl::expected<Arguments, std::string> {
      auto arguments = finish();
      if (!arguments) return tl::unexpected(std::move(arguments.error()));
      return Arguments(std::move(*arguments));
    };
  };
}

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {{"check"},
       {"check CONTRACT_FILE [--bars BARS_FILE [--bars-format csv|json] [--price-column NAME] "
        "[--time-unit s|ms]\n"
        "             [--allow-odd-bars]]"},
       "Reads a contract as the engine will and says, with line and column, what it does with "
       "every line: errors (an atom that matches no form, a skipped line, a dropped value), "
       "warnings and suggestions; exit 1 on an error. The language is described in "
       "docs/language.md.",
       declared(declare_check)},
      {{"backtest"},
       {R"(backtest [--lenient] < {"contract":...,"bars":[...],"feeBps":...,"params":[...]})",
        "backtest CONTRACT_FILE --bars BARS_FILE [--bars-format csv|json] [--price-column NAME]\n"
        "             [--time-unit s|ms] [--allow-odd-bars] [--from A] [--to B] [--fee-bps N]\n"
        "             [--set NAME=VALUE]... [--external FILE [--external-format csv|json]] "
        "[--lenient]"},
       "Backtests one contract (with --set values applied) over the bars and prints its plan and "
       "metrics.",
       declared(declare_backtest)},
      {{"sweep"},
       {"sweep [--top K] [--threads N] [--progress|--no-progress] [--lenient]\n"
        R"(             < {"contract":...,"universeSize":n,"start":s,"end":e,"bars":[...],"feeBps":...})",
        "sweep CONTRACT_FILE --universe N [--range START:END] [--bars BARS_FILE "
        "[--bars-format csv|json]\n"
        "             [--price-column NAME] [--time-unit s|ms] [--allow-odd-bars] [--from A] [--to "
        "B]\n"
        "             --fee-bps N [--external FILE [--external-format csv|json]]] [--top K] "
        "[--threads N] "
        "[--progress|--no-progress]\n"
        "             [--lenient]"},
       "Lists a range of the contract's candidate universe as the worker materialises it; with "
       "bars, backtests and scores every candidate and picks the best.",
       declared(declare_sweep)},
      {{"sweep", "merge"},
       {"sweep merge ANSWER_FILE... [--contract CONTRACT_FILE --bars BARS_FILE "
        "[--bars-format csv|json]\n"
        "             [--price-column NAME] [--time-unit s|ms] [--allow-odd-bars] [--from A] "
        "[--to B]\n"
        "             --fee-bps N [--external FILE [--external-format csv|json]] "
        "[--recompute N|all]]\n"
        "             [--allow-gaps] [--threads N]"},
       "Verifies the answers of ranges of one sweep, evaluates a sample of each again from the "
       "sweep's contract and bars when they are given, and merges them into the answer of the "
       "union of their ranges.",
       declared(declare_sweep_merge)},
      {{"walk-forward"},
       {"walk-forward [--threads T] [--progress|--no-progress] [--lenient]\n"
        R"(             < {"contract":...,"bars":[...],"universeSize":U,"train":N,"test":M,...})",
        "walk-forward CONTRACT_FILE --bars BARS_FILE [--bars-format csv|json] [--price-column "
        "NAME]\n"
        "             [--time-unit s|ms] [--allow-odd-bars] --universe U --train N --test M "
        "[--step S]\n"
        "             [--from A] [--to B] [--fee-bps F] [--external FILE [--external-format "
        "csv|json]]\n"
        "             [--threads T]\n"
        "             [--progress|--no-progress] [--lenient]"},
       "Re-optimises the universe on rolling training windows, trades each choice on the bars "
       "that follow and reports the stitched out-of-sample result.",
       declared(declare_walk_forward)},
      {{"verify"},
       {"verify [--replay SLICE_FILE] < RESPONSE_FILE",
        "verify [--dataset DATASET_FILE --workload WORKLOAD_FILE --slice SLICE_FILE...\n"
        "               RESPONSE_FILE...] < VERDICT_FILE"},
       "Checks a worker response or a round verdict (read on stdin) without running anything, or "
       "by computing it again from its inputs.",
       declared(declare_verify)},
      {{"round", "merge"},
       {"round merge --slice SLICE_FILE... RESPONSE_FILE..."},
       "Verifies the responses of a round's three slices, checks each against its slice by "
       "evaluating it again, and merges them into the round result.",
       declared(declare_round_merge)},
      {{"round", "run"},
       {"round run [--jobs N] [--out DIR] [--worker PATH] [--timeout SECONDS]\n"
        "                        [--retries N] [--resume] SLICE_FILE..."},
       "Runs the worker on each slice document, retrying failed workers, and merges the "
       "responses.",
       declared(declare_round_run)},
      {{"round", "verdict"},
       {"round verdict --dataset DATASET_FILE --workload WORKLOAD_FILE --slice SLICE_FILE...\n"
        "                            RESPONSE_FILE..."},
       "Opens the withheld bars once: tests every candidate of the merged round on them, "
       "estimates the probability of overfitting and decides whether the best may be promoted.",
       declared(declare_round_verdict)},
      {{"report"},
       {"report --out FILE [--html] [--x NAME --y NAME] RESPONSE_FILE...",
        "report --out FILE [--html] [--x NAME --y NAME] --verdict VERDICT_FILE\n"
        "                     [--dataset DATASET_FILE --workload WORKLOAD_FILE --slice "
        "SLICE_FILE...]\n"
        "                     RESPONSE_FILE...",
        "report --walk-forward FILE --out FILE [--html]",
        "report --sweep ANSWER_FILE --out FILE [--html] [--x NAME --y NAME]",
        "report --backtest CONTRACT_FILE --bars BARS_FILE [--bars-format csv|json] [--price-column "
        "NAME]\n"
        "                     [--time-unit s|ms] [--allow-odd-bars] [--from A] [--to B] [--fee-bps "
        "N]\n"
        "                     [--set NAME=VALUE]... [--external FILE [--external-format csv|json]] "
        "[--lenient]\n"
        "                     --out FILE [--html]"},
       "Draws the sweep of verified responses (with a round verdict that holds together and is "
       "of their round result, its holdout panel; with the dataset, workload and slices too, the "
       "verdict "
       "computed again first), a walk-forward document, an evaluated sweep answer (a heatmap and "
       "the "
       "distribution of its scores), or the backtest of a contract (the close "
       "with its trades, the equity and the drawdown), as SVG, or as HTML with a table.",
       declared(declare_report)},
  };
  return table;
}

std::string joined(const std::vector<std::string_view>& words) {
  std::string text;
  for (std::string_view word : words) {
    if (!text.empty()) text.push_back(' ');
    text.append(word);
  }
  return text;
}

// "usage: tilvar <line>" for each synopsis line of the rows chosen.
std::string usage_block(const std::vector<const CommandSpec*>& rows) {
  std::string text;
  for (const CommandSpec* row : rows) {
    for (std::string_view line : row->synopsis) {
      text += text.empty() ? "usage: tilvar " : "       tilvar ";
      text.append(line);
      text.push_back('\n');
    }
  }
  return text;
}

std::vector<const CommandSpec*> all_rows() {
  std::vector<const CommandSpec*> rows;
  for (const CommandSpec& row : command_table()) rows.push_back(&row);
  return rows;
}

// The rows whose words start with `prefix`.
std::vector<const CommandSpec*> rows_under(const std::vector<std::string_view>& prefix) {
  std::vector<const CommandSpec*> rows;
  for (const CommandSpec& row : command_table()) {
    if (row.words.size() >= prefix.size() &&
        std::equal(prefix.begin(), prefix.end(), row.words.begin())) {
      rows.push_back(&row);
    }
  }
  return rows;
}

std::string tool_help() {
  std::string text = usage_block(all_rows());
  text += "       tilvar COMMAND --help\n       tilvar --version\n\ncommands:\n";
  for (const CommandSpec& row : command_table()) {
    std::string name = joined(row.words);
    name.resize(std::max<std::size_t>(name.size() + 2, 16), ' ');
    text += "  " + name + std::string(row.summary) + "\n";
  }
  text +=
      "\nA command prints one line of JSON on stdout and exits 0, or an error document on stderr "
      "and exits 1; a command line it does not understand exits 2.\n";
  return text;
}

// A command's help: its synopsis, summary and each option and operand.
std::string command_help(const CommandSpec& row, const CLI::App& app) {
  std::string text = usage_block({&row});
  text += "\n" + std::string(row.summary) + "\n";
  std::vector<std::pair<std::string, std::string>> entries;
  for (const CLI::Option* option : app.get_options()) {
    std::string name =
        option->get_positional() ? option->get_name(true, false) : option->get_name(false, true);
    if (!option->get_type_name().empty()) name += " " + option->get_type_name();
    entries.emplace_back(std::move(name), option->get_description());
  }
  std::size_t width = 0;
  for (const auto& entry : entries) width = std::max(width, entry.first.size());
  text += "\narguments:\n";
  for (auto& [name, description] : entries) {
    name.resize(width + 2, ' ');
    text += "  " + name + description + "\n";
  }
  return text;
}

// The help of a group of subcommands ("round").
std::string group_help(const std::vector<std::string_view>& prefix) {
  std::string text = usage_block(rows_under(prefix));
  text += "\n";
  for (const CommandSpec* row : rows_under(prefix)) {
    text += "  " + joined(row->words) + ": " + std::string(row->summary) + "\n";
  }
  return text;
}

ParsedLine usage_error(std::string complaint, const std::vector<const CommandSpec*>& rows) {
  ParsedLine line;
  line.kind = ParsedLine::Kind::Usage;
  line.text = std::move(complaint);
  line.usage = usage_block(rows);
  return line;
}

ParsedLine help_line(std::string text) {
  ParsedLine line;
  line.kind = ParsedLine::Kind::Help;
  line.text = std::move(text);
  return line;
}

bool is_help_word(std::string_view word) { return word == "-h" || word == "--help"; }

ParsedLine parse(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return usage_error("no command given", all_rows());
  const std::string& command = argv[1];
  if (is_help_word(command) || command == "help") return help_line(tool_help());
  if (command == "--version") {
    ParsedLine line;
    line.kind = ParsedLine::Kind::Version;
    line.text = "tilvar " TILVAR_VERSION "\n";
    return line;
  }
  if (rows_under({command}).empty()) return usage_error("unknown command " + command, all_rows());

  // A group's action must be one of its rows; CLI11 would call a stray word an
  // unexpected argument of the group, which reads less plainly.
  const std::vector<const CommandSpec*> group = rows_under({command});
  if (group.front()->words.size() > 1) {
    if (argv.size() < 3)
      return usage_error(
          command + " needs " +
              [&] {
                std::string names;
                for (const CommandSpec* row : group) {
                  names += names.empty() ? "" : " or ";
                  names.append(row->words[1]);
                }
                return names;
              }(),
          group);
    if (is_help_word(argv[2])) return help_line(group_help({command}));
    if (rows_under({command, argv[2]}).empty()) {
      return usage_error("unknown " + command + " action " + argv[2], group);
    }
  }

  CLI::App tool("", "tilvar");
  tool.require_subcommand(1);
  tool.set_help_flag();
  std::vector<std::pair<const CommandSpec*, CLI::App*>> leaves;
  std::vector<Finisher<Arguments>> finishers;
  for (const CommandSpec& row : command_table()) {
    CLI::App* parent = &tool;
    for (std::size_t i = 0; i + 1 < row.words.size(); ++i) {
      CLI::App* found = nullptr;
      for (CLI::App* sub : parent->get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_name() == row.words[i]) found = sub;
      }
      if (found == nullptr) {
        found = parent->add_subcommand(std::string(row.words[i]));
        found->require_subcommand(1);
        found->set_help_flag();
      }
      parent = found;
    }
    CLI::App* leaf = parent->add_subcommand(std::string(row.words.back()), "");
    leaf->set_help_flag("-h,--help", "print this help and exit");
    leaves.emplace_back(&row, leaf);
    finishers.push_back(row.declare(*leaf));
  }

  std::vector<std::string> reversed(argv.rbegin(), argv.rend() - 1);
  // The deepest leaf parsed: "sweep merge" parses its parent "sweep" too, and a
  // row comes after its parent's in the table.
  const auto parsed_leaf = [&]() -> std::size_t {
    for (std::size_t i = leaves.size(); i-- > 0;) {
      if (leaves[i].second->parsed()) return i;
    }
    return leaves.size();
  };
  try {
    tool.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    const std::size_t leaf = parsed_leaf();
    if (leaf < leaves.size())
      return help_line(command_help(*leaves[leaf].first, *leaves[leaf].second));
    return help_line(tool_help());
  } catch (const CLI::ParseError& error) {
    const std::size_t leaf = parsed_leaf();
    return usage_error(error.what(), leaf < leaves.size()
                                         ? std::vector<const CommandSpec*>{leaves[leaf].first}
                                         : group);
  }
  const std::size_t leaf = parsed_leaf();
  if (leaf == leaves.size()) return usage_error("no command given", all_rows());
  auto arguments = finishers[leaf]();
  if (!arguments) return usage_error(std::move(arguments.error()), {leaves[leaf].first});
  ParsedLine line;
  line.kind = ParsedLine::Kind::Run;
  line.arguments = std::move(*arguments);
  return line;
}

int dispatch(const std::vector<std::string>& argv) {
  const ParsedLine line = parse_command_line(argv);
  switch (line.kind) {
    case ParsedLine::Kind::Help:
    case ParsedLine::Kind::Version:
      return write_stdout(line.text) ? kExitOk : kExitFailed;
    case ParsedLine::Kind::Usage:
      (void)write_all(STDERR_FILENO, "tilvar: " + line.text + "\n" + line.usage);
      return kExitUsage;
    case ParsedLine::Kind::Run:
      break;
  }
  return std::visit([](const auto& arguments) { return run_command(arguments); }, line.arguments);
}

}  // namespace

std::string command_usage(std::string_view word) { return usage_block(rows_under({word})); }

ParsedLine parse_command_line(const std::vector<std::string>& argv) {
  try {
    return parse(argv);
  } catch (const std::exception& error) {
    return usage_error(std::string("cannot read the command line: ") + error.what(), all_rows());
  }
}

int run_command_line(const std::vector<std::string>& argv) {
  try {
    set_input_warning_sink([](std::string_view line) { (void)write_all(STDERR_FILENO, line); });
    return dispatch(argv);
  } catch (const std::exception& error) {
    try {
      (void)write_all(STDERR_FILENO,
                      error_document_text(std::string("internal fault: ") + error.what()));
    } catch (...) {
    }
    return kExitFailed;
  } catch (...) {
    return kExitFailed;
  }
}

}  // namespace tilvar
