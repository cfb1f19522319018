#include "cli.h"

#include <unistd.h>

#include <charconv>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "engine_commands.h"
#include "qjson/value.h"
#include "receipt_verify.h"
#include "round_merge.h"
#include "round_run.h"
#include "streams.h"
#include "sweep_report.h"

namespace tilvar_cli {

namespace {

constexpr std::string_view kUsage =
    "usage: tilvar backtest < {\"contract\":...,\"bars\":[...],\"feeBps\":...,\"params\":[...]}\n"
    "       tilvar sweep [--top K] [--threads N] [--progress|--no-progress]\n"
    "             < "
    "{\"contract\":...,\"universeSize\":n,\"start\":s,\"end\":e,\"bars\":[...],\"feeBps\":...}\n"
    "       tilvar verify [--replay SLICE_FILE] < RESPONSE_FILE\n"
    "       tilvar round merge RESPONSE_FILE...\n"
    "       tilvar round run [--jobs N] [--out DIR] [--worker PATH] [--timeout SECONDS]\n"
    "                        [--retries N] [--resume] SLICE_FILE...\n"
    "       tilvar report --out FILE [--html] [--x NAME --y NAME] RESPONSE_FILE...\n";
constexpr std::size_t kMaxJobs = 1024;
constexpr std::size_t kMaxThreads = 4096;
constexpr std::size_t kMaxTimeoutSeconds = 7 * 24 * 3600;
constexpr std::size_t kMaxRetries = 100;

using Outcome = tl::expected<qjson::Value, std::string>;

struct UsageError {
  std::string what;
};

int usage(std::string_view what) {
  std::string text = "tilvar: " + std::string(what) + "\n" + std::string(kUsage);
  (void)write_all(STDERR_FILENO, text);
  return kExitUsage;
}

int answer(const Outcome& outcome) {
  if (outcome) {
    return write_all(STDOUT_FILENO, document_line(*outcome)) ? kExitOk : kExitFailed;
  }
  (void)write_all(STDERR_FILENO, error_document_text(outcome.error()));
  return kExitFailed;
}

// Options of the form "--name value" or "--name=value", flags "--name", the
// rest operands; "--" ends the options.
class Arguments {
 public:
  Arguments(const std::vector<std::string>& argv, std::size_t first) {
    words_.assign(argv.begin() + static_cast<std::ptrdiff_t>(first), argv.end());
  }

  // Parses with the given valued options and flags; the first unknown option
  // or missing value is returned.
  std::optional<UsageError> parse(std::initializer_list<std::string_view> valued,
                                  std::initializer_list<std::string_view> flags) {
    bool options_ended = false;
    for (std::size_t i = 0; i < words_.size(); ++i) {
      const std::string& word = words_[i];
      if (options_ended || word.size() < 2 || word.compare(0, 2, "--") != 0) {
        operands_.push_back(word);
        continue;
      }
      if (word == "--") {
        options_ended = true;
        continue;
      }
      const std::size_t equals = word.find('=');
      const std::string name = word.substr(0, equals);
      bool known = false;
      for (std::string_view option : valued) {
        if (name != option) continue;
        known = true;
        if (equals != std::string::npos) {
          values_[name] = word.substr(equals + 1);
        } else if (i + 1 < words_.size()) {
          values_[name] = words_[++i];
        } else {
          return UsageError{"option " + name + " needs a value"};
        }
      }
      for (std::string_view flag : flags) {
        if (name != flag) continue;
        if (equals != std::string::npos) return UsageError{"flag " + name + " takes no value"};
        known = true;
        values_[name] = "";
      }
      if (!known) return UsageError{"unknown option " + word};
    }
    return std::nullopt;
  }

  std::optional<std::string> value(const std::string& name) const {
    auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }
  bool has(const std::string& name) const { return values_.contains(name); }
  const std::vector<std::string>& operands() const { return operands_; }

 private:
  std::vector<std::string> words_;
  std::vector<std::string> operands_;
  std::map<std::string, std::string, std::less<>> values_;
};

// Chains reading, parsing and the command: the first step that fails returns its message as the
// outcome, and the command only ever sees a document that parsed.
Outcome with_stdin_document(const std::function<Outcome(const qjson::Value&)>& command) {
  auto text = read_input_text(STDIN_FILENO, "input");
  if (!text) return tl::unexpected(std::move(text.error()));
  auto document = parse_document(*text, "input");
  if (!document) return tl::unexpected(std::move(document.error()));
  return command(*document);
}

Outcome verify_command(const std::optional<std::string>& replay) {
  return with_stdin_document([&](const qjson::Value& response) -> Outcome {
    auto passed = verify_response(response, replay);
    if (!passed) return tl::unexpected(passed.error().text());
    qjson::Array checks;
    for (std::string& name : *passed) checks.emplace_back(std::move(name));
    return qjson::Object{{"checks", std::move(checks)}, {"ok", true}};
  });
}

Outcome merge_command(const std::vector<std::string>& paths) {
  auto responses = read_responses(paths);
  if (!responses) return tl::unexpected(std::move(responses.error()));
  return merge_round(*responses);
}

// A whole number from `least` to `most`.
std::optional<std::size_t> parse_count(const std::string& text, std::size_t least,
                                       std::size_t most) {
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size() || count < least || count > most) {
    return std::nullopt;
  }
  return count;
}

int dispatch(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return usage("no command given");
  const std::string& command = argv[1];
  if (command == "--help" || command == "help") {
    return write_all(STDOUT_FILENO, kUsage) ? kExitOk : kExitFailed;
  }

  if (command == "backtest") {
    if (argv.size() != 2) return usage(command + " takes no arguments");
    return answer(with_stdin_document(backtest_command));
  }

  if (command == "sweep") {
    Arguments arguments(argv, 2);
    if (auto error = arguments.parse({"--threads", "--top"}, {"--progress", "--no-progress"})) {
      return usage(error->what);
    }
    if (!arguments.operands().empty()) return usage("sweep reads its input on stdin");
    SweepOptions options;
    options.threads = default_thread_count();
    if (auto threads = arguments.value("--threads")) {
      auto parsed = parse_count(*threads, 1, kMaxThreads);
      if (!parsed) return usage("--threads needs a whole number from 1 to 4096");
      options.threads = *parsed;
    }
    if (auto top = arguments.value("--top")) {
      auto parsed = parse_count(*top, 1, std::numeric_limits<std::size_t>::max());
      if (!parsed) return usage("--top needs a whole number of at least 1");
      options.top = *parsed;
    }
    if (arguments.has("--progress") && arguments.has("--no-progress")) {
      return usage("--progress and --no-progress exclude each other");
    }
    if (arguments.has("--progress")) options.progress = ProgressMode::Always;
    if (arguments.has("--no-progress")) options.progress = ProgressMode::Never;
    return answer(with_stdin_document(
        [&](const qjson::Value& input) { return sweep_command(input, options); }));
  }

  if (command == "verify") {
    Arguments arguments(argv, 2);
    if (auto error = arguments.parse({"--replay"}, {})) return usage(error->what);
    if (!arguments.operands().empty()) return usage("verify reads the response on stdin");
    return answer(verify_command(arguments.value("--replay")));
  }

  if (command == "round") {
    if (argv.size() < 3) return usage("round needs merge or run");
    const std::string& action = argv[2];
    Arguments arguments(argv, 3);
    if (action == "merge") {
      if (auto error = arguments.parse({}, {})) return usage(error->what);
      if (arguments.operands().empty()) return usage("round merge needs response files");
      return answer(merge_command(arguments.operands()));
    }
    if (action == "run") {
      if (auto error = arguments.parse({"--jobs", "--out", "--worker", "--timeout", "--retries"},
                                       {"--resume"})) {
        return usage(error->what);
      }
      if (arguments.operands().empty()) return usage("round run needs slice files");
      RoundRunOptions options;
      options.worker = arguments.value("--worker").value_or(default_worker_path());
      options.out_dir = arguments.value("--out");
      options.resume = arguments.has("--resume");
      options.progress = ::isatty(STDERR_FILENO) == 1;
      if (options.resume && !options.out_dir) return usage("--resume needs --out DIR");
      if (auto jobs = arguments.value("--jobs")) {
        auto parsed = parse_count(*jobs, 1, kMaxJobs);
        if (!parsed) return usage("--jobs needs a whole number from 1 to 1024");
        options.jobs = *parsed;
      }
      if (auto timeout = arguments.value("--timeout")) {
        auto parsed = parse_count(*timeout, 1, kMaxTimeoutSeconds);
        if (!parsed) return usage("--timeout needs a whole number of seconds from 1 to 604800");
        options.timeout = std::chrono::seconds(*parsed);
      }
      if (auto retries = arguments.value("--retries")) {
        auto parsed = parse_count(*retries, 0, kMaxRetries);
        if (!parsed) return usage("--retries needs a whole number from 0 to 100");
        options.retries = *parsed;
      }
      return answer(run_round(options, arguments.operands()));
    }
    return usage("unknown round action " + action);
  }

  if (command == "report") {
    Arguments arguments(argv, 2);
    if (auto error = arguments.parse({"--out", "--x", "--y"}, {"--html"})) {
      return usage(error->what);
    }
    auto out = arguments.value("--out");
    if (!out || out->empty()) return usage("report needs --out FILE");
    if (arguments.has("--x") != arguments.has("--y")) return usage("--x and --y go together");
    if (arguments.operands().empty()) return usage("report needs response files");
    ReportOptions options{.out = *out,
                          .html = arguments.has("--html"),
                          .x = arguments.value("--x"),
                          .y = arguments.value("--y")};
    return answer(write_report(options, arguments.operands()));
  }

  return usage("unknown command " + command);
}

}  // namespace

// The outermost layer: no exception leaves it, and whatever is caught here ends in kExitFailed.
int run_command_line(const std::vector<std::string>& argv) {
  try {
    return dispatch(argv);
  } catch (const std::exception& error) {
    // Building or writing the error text can itself throw, for instance when memory has run out.
    // The inner handler drops that second failure so that the exit code is still returned.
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

}  // namespace tilvar_cli
