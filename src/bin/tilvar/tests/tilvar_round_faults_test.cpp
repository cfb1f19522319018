// `tilvar round run` when workers misbehave: stand-in workers (small scripts)
// that hang, die, answer badly or for another slice, fail once, or leave
// something behind that holds their output; a run killed midway and resumed;
// and outputs planted as symbolic links or named as inputs. Every case must end
// with its message, the good responses on disk and no partial file.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tilvar_test_support.h"

namespace tilvar::testing {
namespace {

namespace fs = std::filesystem;

// The folder's entries, sorted; temporary files show as their dot names.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list, not an exception, so the caller's
  // comparison of names fails instead.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether the process whose id is in `pid_file` is gone (a zombie counts as
// gone) within a few seconds: a killed process takes a moment to end.
bool gone(const std::string& pid_file) {
  const std::string pid = read_text(pid_file);
  // No recorded id counts as gone: rows whose worker starts nothing leave no pid file, yet pass
  // through the same check.
  if (pid.empty()) return true;
  const std::string stat = "/proc/" + std::to_string(std::stol(pid)) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const std::string state = read_text(stat);
    // The state letter follows the command name in parentheses, as in `4711 (sleep) Z 1`. An empty
    // read means the entry has left /proc. A zombie has ended and only waits for its parent to
    // collect it.
    if (state.empty() || state.find(") Z") != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class RoundFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    good_ = write_pinned_responses(dir_, "good-");
    for (int index = 0; index < 3; ++index) slices_.push_back(slice_path(index));
  }

  // A worker that answers slices 0 and 2 with their pinned responses and runs
  // `body` for slice 1 ($good holds the pinned responses' folder, $dir a
  // scratch folder, $input the slice document).
  std::string stand_in(const std::string& name, const std::string& body) const {
    // The script cuts its input through the first `"sliceIndex": ` and then from the first
    // non-digit on: `"sliceIndex": 1, ...` leaves `1, ...` and then `1`. The blank after the colon
    // is part of the pattern. For slices 0 and 2 exec replaces the shell with cat, so `body` is
    // never reached.
    const std::string path =
        dir_.write(name,
                   "#!/bin/bash\n"
                   "good=" +
                       dir_.path().string() +
                       "\n"
                       "dir=" +
                       dir_.path().string() +
                       "\n"
                       "input=$(cat)\n"
                       "slice=${input#*\\\"sliceIndex\\\": }\n"
                       "slice=${slice%%[!0-9]*}\n"
                       "if [[ $slice != 1 ]]; then exec cat \"$good/good-$slice.json\"; fi\n" +
                       body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  ProcessOutcome round_run(const std::string& worker, const std::string& out,
                           std::vector<std::string> options) const {
    std::vector<std::string> arguments = {"round", "run", "--worker", worker, "--out", out};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), slices_.begin(), slices_.end());
    return run_tilvar(arguments);
  }

  std::string merged() const { return run_tilvar(round_merge_arguments(good_)).out; }

  ScratchDir dir_;
  std::vector<std::string> good_;
  std::vector<std::string> slices_;
};

TEST_F(RoundFaultTest, EachFaultFailsItsSliceAndKeepsTheGoodResponses) {
  const std::string s1 = slice_path(1) + ": ";
  const std::string pid = dir_.file("left-behind.pid");
  const auto slice_id = [](int index) {
    qjson::Value response = pinned_response(index);
    return std::string(receipt_of(response).find("sliceId")->as_string());
  };
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> options;
    std::string message;  // after "1 of 3 slices failed: <slice 1>: "
    bool prefix_only = false;
  } cases[] = {
      {"hangs",
       "sleep 60 & echo $! > " + pid + "; wait",
       {"--timeout", "1", "--retries", "0"},
       "the worker failed: timed out after 1 s"},
      {"closes its streams and sleeps",
       "exec >&- 2>&- <&-; exec sleep 60",
       {"--timeout", "1", "--retries", "0"},
       "the worker failed: timed out after 1 s"},
      {"killed by a signal",
       "kill -KILL $$",
       {"--retries", "0"},
       "the worker failed: killed by signal 9"},
      {"fails every time",
       "echo '{\"error\":{\"message\":\"no luck\"},\"ok\":false}' >&2; exit 1",
       {"--retries", "2"},
       "the worker failed: no luck (3 runs)"},
      {"prints half a document",
       "head -c 1000 \"$good/good-1.json\"",
       {"--retries", "0"},
       "the response is not one JSON document: ",
       true},
      {"prints on both streams",
       "cat \"$good/good-1.json\"; echo 'a warning' >&2",
       {"--retries", "0"},
       "the worker exited 0 but wrote to stderr: a warning"},
      {"exits 0 with nothing",
       "exit 0",
       {"--retries", "0"},
       "the worker exited 0 with nothing on stdout"},
      {"answers for another slice",
       "cat \"$good/good-0.json\"",
       {"--retries", "0"},
       "the worker answered for slice 0 (" + slice_id(0) + ") instead of slice 1 (" + slice_id(1) +
           ")"},
      {"leaves a child holding its output",
       "cat \"$good/good-1.json\"; sleep 60 & echo $! > " + pid + "; exit 0",
       {"--retries", "0"},
       "the worker failed: exited, but what it started still held its output open 2 s later; "
       "stopped them"},
      {"leaves a daemon in a session of its own holding its output",
       "cat \"$good/good-1.json\"; setsid bash -c 'echo $$ > " + pid +
           "; exec sleep 60' & sleep 0.2; exit 0",
       {"--retries", "0"},
       "the worker failed: exited, but what it started still held its output open 2 s later; "
       "stopped them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(pid, ignored);
    const std::string out = dir_.file("out");
    fs::remove_all(out, ignored);
    const auto started = std::chrono::steady_clock::now();
    const std::string message =
        failure_of(round_run(stand_in("worker.sh", c.body), out, c.options));
    const std::string expected = "1 of 3 slices failed: " + s1 + c.message;
    if (c.prefix_only) {
      EXPECT_TRUE(message.starts_with(expected)) << message;
    } else {
      EXPECT_EQ(message, expected);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::seconds(45));  // no 60 s sleep
    EXPECT_EQ(entries(out), (std::vector<std::string>{"response-0.json", "response-2.json"}));
    EXPECT_EQ(read_text(out + "/response-0.json"), pinned_response_text(0));
    EXPECT_EQ(read_text(out + "/response-2.json"), pinned_response_text(2));
    // What the worker started went with it.
    EXPECT_TRUE(gone(pid));
  }
}

TEST_F(RoundFaultTest, ADaemonThatLetGoOfItsOutputIsStoppedAtTheEnd) {
  // The daemon closes its streams, so the round succeeds; it must not outlive it.
  const std::string pid = dir_.file("daemon.pid");
  const std::string worker =
      stand_in("worker.sh", "setsid bash -c 'echo $$ > " + pid +
                                "; exec sleep 60' </dev/null >/dev/null 2>&1 & sleep 0.2; exec cat "
                                "\"$good/good-1.json\"");
  EXPECT_EQ(round_run(worker, dir_.file("out"), {}).out, merged());
  ASSERT_FALSE(read_text(pid).empty());
  EXPECT_TRUE(gone(pid));
}

TEST_F(RoundFaultTest, WhatResumeFindsNeverBlocksAndLinksAreNotFollowed) {
  const std::string out = dir_.file("out");
  fs::create_directories(out);
  ASSERT_EQ(::mkfifo((out + "/response-1.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/stdin", out + "/response-2.json");
  // A stdin that never ends (a FIFO whose writer stays): reading through the
  // link would wait for ever.
  const std::string never_ends = dir_.file("never-ends");
  ASSERT_EQ(::mkfifo(never_ends.c_str(), 0600), 0);
  const ProcessOutcome outcome =
      run_program("/bin/bash",
                  {"-c",
                   "exec 3<>\"$6\"; \"$0\" round run --resume --retries 0 --worker \"$1\" --out "
                   "\"$2\" \"$3\" \"$4\" \"$5\" <\"$6\"",
                   kTilvar, kWorker, out, slices_[0], slices_[1], slices_[2], never_ends},
                  {}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(failure_of(outcome),
            "2 of 3 slices failed: " + slices_[1] + ": " + out +
                "/response-1.json: is not a regular file; not replaced; " + slices_[2] + ": " +
                out + "/response-2.json: is a symbolic link; not written through it");
  // Slice 0 ran and was written (its timings are its own run's).
  const auto written = qjson::read(read_text(out + "/response-0.json"));
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(*written->find("receiptCanonicalBodyJson") ==
              *pinned_response(0).find("receiptCanonicalBodyJson"));
}

TEST_F(RoundFaultTest, AnAnswerThatCannotBeWrittenWholeLeavesNothingInItsFile) {
  // A file size limit stands in for a full disk.
  const std::string answer = dir_.file("answer.json");
  const ProcessOutcome outcome = run_program(
      "/bin/bash",
      {"-c",
       "trap '' XFSZ; ulimit -f 1; \"$0\" round run --worker \"$1\" \"$2\" \"$3\" \"$4\" > \"$5\"",
       kTilvar, kWorker, slices_[0], slices_[1], slices_[2], answer},
      {}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(failure_of(outcome), "cannot write stdout: File too large");
  EXPECT_TRUE(fs::exists(answer));
  EXPECT_EQ(fs::file_size(answer), 0u);
}

TEST_F(RoundFaultTest, ASliceThatFailsOnceSucceedsOnItsRetry) {
  // The marker file tells the runs apart: the first finds none, creates it and exits 3, the second
  // finds it and prints the pinned response. It lies beside the output folder, not in it, so the
  // listing below stays exact. No --retries is passed, so the default must allow a second run.
  const std::string worker =
      stand_in("worker.sh",
               "if [[ -e $dir/failed-once ]]; then exec cat \"$good/good-1.json\"; fi\n"
               ": > \"$dir/failed-once\"; exit 3");
  const std::string out = dir_.file("out");
  const ProcessOutcome run = round_run(worker, out, {});
  EXPECT_EQ(run.out, merged());
  EXPECT_EQ(entries(out), (std::vector<std::string>{"response-0.json", "response-1.json",
                                                    "response-2.json", "round-result.json"}));
  EXPECT_EQ(read_text(out + "/response-1.json"), pinned_response_text(1));
  EXPECT_EQ(read_text(out + "/round-result.json"), run.out);
}

TEST_F(RoundFaultTest, ATerminalSeesOneLinePerFinishedSlice) {
  const std::string worker = stand_in("worker.sh",
                                      "if [[ -e $dir/failed-once ]]; then exec cat "
                                      "\"$good/good-1.json\"; fi\n"
                                      ": > \"$dir/failed-once\"; exit 3");
  // script(1) gives the run a terminal; its output is what the terminal shows.
  std::string command = "'" + kTilvar + "' round run --worker '" + worker + "'";
  for (const std::string& slice : slices_) command += " '" + slice + "'";
  // -e makes script return the command's own exit status, without which the check for 0 would say
  // nothing about the tool. The typescript itself is discarded.
  const ProcessOutcome shown =
      run_program("/usr/bin/script", {"-qefc", command, "/dev/null"}, {}, {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(shown.exited_with(0)) << shown.describe_end() << ": " << shown.out << shown.err;
  const std::string ok = R"( \d+\.\d s, ok\r\n)";
  // Each pattern is searched on its own, so the order in which slices finish is left open. Slice 1
  // has two lines, one for the run that exits 3 and one for its retry.
  for (const std::string& line :
       {slices_[0] + ":" + ok, slices_[2] + ":" + ok,
        slices_[1] + R"(: \d+\.\d s, failed, running again: the worker failed: exit status 3\r\n)",
        slices_[1] + ":" + ok}) {
    EXPECT_TRUE(std::regex_search(shown.out, std::regex(line))) << line << "\n" << shown.out;
  }
  // The last newline becomes CR and LF is added back below. This needs an answer whose only
  // newline is its last character; one inside the text would gain a CR on the terminal and the
  // search would miss.
  std::string answer = merged();
  answer.back() = '\r';  // the terminal ends lines with CR LF
  EXPECT_NE(shown.out.find(answer + "\n"), std::string::npos);
}

TEST_F(RoundFaultTest, AKilledRunResumesWithoutRepeatingItsGoodSlices) {
  const std::string out = dir_.file("out");
  const std::string pid = dir_.file("hanging.pid");
  // Slice 2 never answers: the run is killed once 0 and 1 are on disk.
  const std::string hanging = dir_.write("hanging.sh",
                                         "#!/bin/bash\n"
                                         "input=$(cat)\n"
                                         "case $input in\n"
                                         "  *'\"sliceIndex\": 2'*) echo $$ > " +
                                             pid +
                                             "; exec sleep 60 ;;\n"
                                             "  *'\"sliceIndex\": 0'*) exec cat " +
                                             good_[0] +
                                             " ;;\n"
                                             "  *) exec cat " +
                                             good_[1] +
                                             " ;;\n"
                                             "esac\n");
  fs::permissions(hanging, fs::perms::owner_all);
  std::string command =
      "\"$0\" round run --worker \"$1\" --out \"$2\" \"$3\" \"$4\" \"$5\" & run=$!\n"
      "for i in $(seq 600); do\n"
      "  [[ -e \"$2/response-0.json\" && -e \"$2/response-1.json\" ]] && break\n"
      "  sleep 0.1\n"
      "done\n"
      "kill -KILL $run; wait $run; echo $?\n";
  const ProcessOutcome killed = run_program(
      "/bin/bash", {"-c", command, kTilvar, hanging, out, slices_[0], slices_[1], slices_[2]}, {},
      {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(killed.out, "137\n");
  // The worker that still ran went with the run.
  EXPECT_TRUE(gone(pid));
  if (!gone(pid)) ::kill(std::stoi(read_text(pid)), SIGKILL);
  EXPECT_EQ(entries(out), (std::vector<std::string>{"response-0.json", "response-1.json"}));
  // What a run killed mid-write leaves, the next run there removes.
  dir_.write("out/.response-2.json.tmp-Ab12Cd", "half a response");
  dir_.write("out/.round-result.json.tmp-Zz09aB", "half a result");

  // A kept response that is not slice 1's own is run again; the others are not.
  fs::copy_file(out + "/response-0.json", out + "/response-1.json",
                fs::copy_options::overwrite_existing);
  const std::string counting = dir_.write("counting.sh",
                                          "#!/bin/bash\n"
                                          "input=$(cat)\n"
                                          "slice=${input#*\\\"sliceIndex\\\": }\n"
                                          "slice=${slice%%[!0-9]*}\n"
                                          "echo $slice >> " +
                                              dir_.file("runs") +
                                              "\n"
                                              "exec cat " +
                                              dir_.path().string() + "/good-$slice.json\n");
  fs::permissions(counting, fs::perms::owner_all);
  const ProcessOutcome resumed = round_run(counting, out, {"--resume"});
  EXPECT_EQ(resumed.out, merged());
  std::string runs = read_text(dir_.file("runs"));
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, "\n\n12");
  EXPECT_EQ(entries(out), (std::vector<std::string>{"response-0.json", "response-1.json",
                                                    "response-2.json", "round-result.json"}));
  EXPECT_EQ(read_text(out + "/response-1.json"), pinned_response_text(1));
}

TEST_F(RoundFaultTest, OutputsAreNeverWrittenThroughLinksOrOverInputs) {
  const std::string out = dir_.file("out");
  fs::create_directories(out);
  const std::string victim = dir_.write("victim.txt", "keep me\n");
  fs::create_symlink(victim, out + "/response-0.json");
  const std::string message = failure_of(round_run(kWorker, out, {"--retries", "0"}));
  EXPECT_EQ(message, "1 of 3 slices failed: " + slices_[0] + ": " + out +
                         "/response-0.json: is a symbolic link; not written through it");
  EXPECT_EQ(read_text(victim), "keep me\n");
  EXPECT_EQ(entries(out),
            (std::vector<std::string>{"response-0.json", "response-1.json", "response-2.json"}));

  const std::string picture_link = dir_.file("round.svg");
  fs::create_symlink(victim, picture_link);
  EXPECT_EQ(failure_of(run_tilvar({"report", "--out", picture_link, good_[0], good_[1], good_[2]})),
            picture_link + ": is a symbolic link; not written through it");
  EXPECT_EQ(failure_of(run_tilvar({"report", "--out", good_[0], good_[0], good_[1], good_[2]})),
            good_[0] + ": is also an input of this command; not overwritten");
  // Another name of an input is the same file.
  const std::string other_name = dir_.file("other-name.json");
  // A hard link is no symbolic link, and its path resolves to itself, so comparing paths would
  // miss it; only the identity of the file gives it away.
  fs::create_hard_link(good_[1], other_name);
  EXPECT_EQ(failure_of(run_tilvar({"report", "--out", other_name, good_[0], good_[1], good_[2]})),
            other_name + ": is also an input of this command; not overwritten");
  EXPECT_EQ(read_text(victim), "keep me\n");
  EXPECT_EQ(read_text(good_[0]), pinned_response_text(0));
  EXPECT_EQ(read_text(good_[1]), pinned_response_text(1));
}

}  // namespace
}  // namespace tilvar::testing
