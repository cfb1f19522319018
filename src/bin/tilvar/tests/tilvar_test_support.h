// Shared by the tilvar tests: running the tool and the worker as processes, the
// pinned slices' responses (computed once per test program), re-sealing a
// receipt after an edit, and scratch directories.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "io/process_runner.h"
#include "qjson/canonical_json.h"
#include "qjson/reader.h"
#include "qjson/sha256.h"
#include "qjson/value.h"
#include "tilvarscript_cuda_engine/text.h"

namespace tilvar::testing {

// A child that stops reading its input must not end the test program.
inline const bool kSigpipeIgnored = (std::signal(SIGPIPE, SIG_IGN), true);

inline const std::string kTilvar = TILVAR_EXECUTABLE;
inline const std::string kWorker = TILVAR_WORKER_EXECUTABLE;
inline const std::filesystem::path kSourceDir = TILVAR_SOURCE_DIR;

inline std::string slice_path(int index) {
  return (kSourceDir / "fixtures" / ("slice-" + std::to_string(index) + ".json")).string();
}

// "round merge --slice <pinned slice 0> ... --slice <pinned slice 2>" and the
// response files, in the order given.
inline std::vector<std::string> round_merge_arguments(const std::vector<std::string>& responses) {
  std::vector<std::string> arguments = {"round", "merge"};
  for (int index = 0; index < 3; ++index) {
    arguments.push_back("--slice");
    arguments.push_back(slice_path(index));
  }
  arguments.insert(arguments.end(), responses.begin(), responses.end());
  return arguments;
}

inline ProcessOutcome run_program(const std::string& program, std::vector<std::string> arguments,
                                  std::string stdin_bytes = {},
                                  std::vector<std::string> environment = {}) {
  ProcessRequest request{.program = program,
                         .arguments = std::move(arguments),
                         .stdin_file = std::nullopt,
                         .stdin_bytes = std::move(stdin_bytes),
                         .environment = std::move(environment)};
  auto outcomes = run_processes({request}, 1);
  EXPECT_TRUE(outcomes.has_value()) << (outcomes ? "" : outcomes.error());
  return outcomes ? outcomes->front() : ProcessOutcome{};
}

inline ProcessOutcome run_tilvar(std::vector<std::string> arguments, std::string stdin_bytes = {}) {
  return run_program(kTilvar, std::move(arguments), std::move(stdin_bytes));
}

// The answer line of a successful command, parsed.
inline qjson::Value answer_of(const ProcessOutcome& outcome) {
  EXPECT_TRUE(outcome.exited_with(0)) << outcome.describe_end() << ": " << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(!outcome.out.empty() && outcome.out.back() == '\n');
  auto value = qjson::read(outcome.out);
  EXPECT_TRUE(value.has_value()) << outcome.out;
  return value ? *value : qjson::Value();
}

// The message of a failed command's error document; requires exit status 1,
// nothing on stdout and the exact document shape.
inline std::string failure_of(const ProcessOutcome& outcome) {
  EXPECT_TRUE(outcome.exited_with(1)) << outcome.describe_end() << ": " << outcome.out;
  EXPECT_EQ(outcome.out, "");
  auto value = qjson::read(outcome.err);
  if (!value) {
    ADD_FAILURE() << "stderr is no JSON: " << outcome.err;
    return {};
  }
  const qjson::Value* message = qjson::value_at(*value, "/error/message");
  EXPECT_EQ(value->as_object().size(), 2u);
  EXPECT_TRUE(value->find("ok") != nullptr && *value->find("ok") == qjson::Value(false));
  return message != nullptr && message->is_string() ? std::string(message->as_string())
                                                    : std::string();
}

// The worker's response text to pinned slice `index`, computed once.
inline const std::string& pinned_response_text(int index) {
  static std::map<int, std::string> cache;
  auto found = cache.find(index);
  if (found != cache.end()) return found->second;
  ProcessRequest request{.program = kWorker,
                         .arguments = {},
                         .stdin_file = slice_path(index),
                         .stdin_bytes = {},
                         .environment = {}};
  auto outcomes = run_processes({request}, 1);
  EXPECT_TRUE(outcomes && outcomes->front().exited_with(0))
      << (outcomes ? outcomes->front().err : outcomes.error());
  return cache.emplace(index, outcomes ? outcomes->front().out : std::string()).first->second;
}

inline qjson::Value pinned_response(int index) {
  auto value = qjson::read(pinned_response_text(index));
  EXPECT_TRUE(value.has_value());
  return value ? *value : qjson::Value();
}

inline qjson::Value& receipt_of(qjson::Value& response) {
  return response.as_object().at("receipt");
}

// Recomputes receiptCanonicalBodyJson, receiptFingerprintSha256 and executionId
// after the receipt was edited, as a forger would.
inline void reseal(qjson::Value& response) {
  qjson::Object body = receipt_of(response).as_object();
  body.erase("executionId");
  body.erase("receiptFingerprintSha256");
  const std::string text = qjson::canonical_json::write(qjson::Value(body));
  const std::string fingerprint = qjson::sha256_bytes(text);
  body["receiptFingerprintSha256"] = fingerprint;
  body["executionId"] =
      "TGSX-" + tilvarscript_cuda_engine::text::ascii_upper(fingerprint.substr(0, 20));
  receipt_of(response) = qjson::Value(std::move(body));
  response.as_object()["receiptCanonicalBodyJson"] = text;
}

// A fresh directory under the system's temporary directory, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tilvar-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Writes `text` to `name` and returns its path.
  std::string write(const std::string& name, const std::string& text) const {
    const std::string target = file(name);
    FILE* f = std::fopen(target.c_str(), "wb");
    if (f == nullptr) {
      ADD_FAILURE() << "cannot write " << target;
      return target;
    }
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return target;
  }

 private:
  std::filesystem::path path_;
};

// The three pinned responses as files in `dir`: <prefix>0.json ...
inline std::vector<std::string> write_pinned_responses(const ScratchDir& dir,
                                                       const std::string& prefix = "response-") {
  std::vector<std::string> paths;
  for (int index = 0; index < 3; ++index) {
    paths.push_back(
        dir.write(prefix + std::to_string(index) + ".json", pinned_response_text(index)));
  }
  return paths;
}

inline std::string read_text(const std::string& path) {
  std::string text;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return text;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
  std::fclose(f);
  return text;
}

// `count` bars stepping up by 0.5 from a close of 100, each 0.25 either side
// of its close and with a volume of 1000, as the JSON list the tool reads.
inline qjson::Value stepping_bars(std::size_t count) {
  qjson::Array bars;
  for (std::size_t i = 0; i < count; ++i) {
    const double close = 100.0 + 0.5 * static_cast<double>(i);
    bars.push_back(qjson::Array{qjson::Value(), qjson::Value::from_f64(close),
                                qjson::Value::from_f64(close + 0.25),
                                qjson::Value::from_f64(close - 0.25), qjson::Value::from_f64(close),
                                qjson::Value::from_f64(1000.0)});
  }
  return bars;
}

}  // namespace tilvar::testing
