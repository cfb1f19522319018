/*
 * Runs programs as child processes and collects what they print, all in one thread. run_processes
 * keeps a queue of request indexes and a list of running children; each pass starts children up to
 * the limit, polls their pipes, moves bytes with feed and drain, then looks for exits with
 * try_reap. A child is retired once it has been reaped and its streams are closed, and its outcome
 * then moves to the slot of its request. stop ends a child early for a stated reason and leaves it
 * ready to be retired. The signal handler shares one flag with the loop, which looks at it after
 * each poll.
 */
#include "process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <utility>

#include "streams.h"

namespace tilvar_cli {

namespace {

using Clock = std::chrono::steady_clock;

// Exits are noticed by polling waitpid at most this long apart.
constexpr std::chrono::milliseconds kReapPoll(20);

// Move-only owner of one descriptor, with -1 for none. Early returns in start rely on the
// destructor to close the pipe ends made so far.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so one owner closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  // Setting -1 makes a second reset harmless; closing the same number twice could hit a descriptor
  // opened in between.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};

tl::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of children. A sibling that inherited a write end would
  // hold the pipe open, and drain would not see its end when the real writer exits.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return tl::unexpected(std::string("cannot create a pipe: ") + std::strerror(errno));
  }
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// One child in flight, or one that failed to start. It may leave the list when reaped is true and
// streams_open() is false, since output can still sit in the pipes after the exit.
struct Running {
  std::size_t request = 0;
  // start passes 0 to posix_spawnattr_setpgroup, which makes the group id equal to the pid, so
  // negating the pid addresses the group.
  pid_t pid = -1;  // also the id of the child's process group
  bool reaped = false;
  Clock::time_point started;
  Clock::time_point exited;
  Fd in;  // the pipe to the child's stdin, while bytes remain
  // How far feed has got, so that a partial write resumes at the right byte on a later pass.
  std::size_t in_written = 0;
  Fd out;
  Fd err;
  ProcessOutcome outcome;

  bool streams_open() const { return in.open() || out.open() || err.open(); }
  void close_streams() {
    in.reset();
    out.reset();
    err.reset();
  }
  // The whole group: the child and whatever it started.
  void kill_group() const { ::kill(-pid, SIGKILL); }
};

// Pairs init with destroy on each way out of start. Copying is deleted because the structure may
// own memory that must be released once.
class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// The signals that interrupt a run, and the one that arrived (0: none).
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// A type that a handler may store to. The handler does nothing else; the killing is done by
// run_processes in ordinary code.
volatile std::sig_atomic_t g_stop_signal = 0;
extern "C" void note_stop_signal(int signal) { g_stop_signal = signal; }

// Catches the stop signals for its lifetime and restores what was there.
class StopSignals {
 public:
  // The flag is cleared first, so that a signal noted in an earlier run does not end this one.
  StopSignals() {
    g_stop_signal = 0;
    // Zeroed, so SA_RESTART is not set and a blocking call returns with EINTR when a signal
    // arrives.
    struct sigaction action {};
    action.sa_handler = note_stop_signal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
      ::sigaction(kStopSignals[i], &action, &previous_[i]);
    }
  }
  ~StopSignals() {
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
      ::sigaction(kStopSignals[i], &previous_[i], nullptr);
    }
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  // Parallel to kStopSignals: entry i is the earlier action of signal i.
  struct sigaction previous_[std::size(kStopSignals)]{};
};

// Writes milliseconds as seconds without trailing zeros: 2000 gives "2" and 1500 gives "1.5".
std::string seconds_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  // Whole seconds leave here, so the fraction below has a nonzero digit at which the trimming loop
  // stops.
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  std::string fraction = std::to_string(ms % 1000);
  // Pads to three digits before trimming: for 1050 ms the remainder "50" becomes "050", then "05",
  // giving "1.05" and not "1.5".
  fraction.insert(0, 3 - fraction.size(), '0');
  while (fraction.back() == '0') fraction.pop_back();
  return std::to_string(ms / 1000) + "." + fraction;
}

// A child that never ran: its outcome is the reason.
Running not_started(std::size_t index, std::string failure) {
  Running child;
  child.request = index;
  // Nothing is there to wait for. With no open streams either, the exit pass retires this entry at
  // once and reports its failure.
  child.reaped = true;
  child.outcome.failure = std::move(failure);
  return child;
}

// Launches one request and returns the parent's side of it. The child's pipe ends are locals that
// close on return; while the parent kept a write end of stdout or stderr, drain would not reach
// end of file.
Running start(const ProcessRequest& request, std::size_t index) {
  Running child;
  child.request = index;
  Fd child_stdin;
  if (request.stdin_file) {
    child_stdin = Fd(::open(request.stdin_file->c_str(), O_RDONLY | O_CLOEXEC));
    if (!child_stdin.open()) {
      return not_started(index, *request.stdin_file + ": cannot open: " + std::strerror(errno));
    }
  } else {
    auto in = make_pipe();
    if (!in) return not_started(index, std::move(in.error()));
    child_stdin = std::move(in->read_end);
    // The parent's end is made non-blocking, so a child that reads slowly cannot hold up the loop
    // that serves the others.
    child.in = std::move(in->write_end);
    ::fcntl(child.in.get(), F_SETFL, O_NONBLOCK);
  }
  auto out = make_pipe();
  if (!out) return not_started(index, std::move(out.error()));
  auto err = make_pipe();
  if (!err) return not_started(index, std::move(err.error()));

  SpawnActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), child_stdin.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), out->write_end.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), err->write_end.get(), STDERR_FILENO);

  // Its own process group, the signals this process ignores or catches back at
  // their defaults, nothing blocked.
  SpawnAttributes attributes;
  // An ignored signal stays ignored across exec, so without this set the child would inherit the
  // caller's ignored SIGPIPE and get write errors where it would normally end.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  for (int signal : kStopSignals) sigaddset(&defaults, signal);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setpgroup(attributes.get(), 0);
  ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  ::posix_spawnattr_setsigmask(attributes.get(), &none);
  ::posix_spawnattr_setflags(
      attributes.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> words;
  words.reserve(request.arguments.size() + 1);
  words.push_back(request.program);
  words.insert(words.end(), request.arguments.begin(), request.arguments.end());
  // The pointers are taken once words is complete, because adding strings could move them. They
  // must stay valid until posix_spawn returns.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // A copy, since posix_spawn wants non-const pointers. The child gets exactly this list, and
  // nothing from the caller's environment is added.
  std::vector<std::string> variables = request.environment;
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  // posix_spawn returns the error number itself, so the message uses that value and not errno.
  const int failed = ::posix_spawn(&child.pid, request.program.c_str(), actions.get(),
                                   attributes.get(), argv.data(), envp.data());
  if (failed != 0) {
    return not_started(index, request.program + ": cannot start: " + std::strerror(failed));
  }
  // The timeout and the reported seconds both count from here.
  child.started = Clock::now();
  child.outcome.started = true;
  child.out = std::move(out->read_end);
  child.err = std::move(err->read_end);
  ::fcntl(child.out.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(child.err.get(), F_SETFL, O_NONBLOCK);
  // With no bytes to send, closing the pipe gives the child end of file at once. For a stdin file
  // there is no pipe and this does nothing.
  if (request.stdin_bytes.empty()) child.in.reset();
  return child;
}

// Reads what is there; false once the stream is closed.
bool drain(Fd& fd, std::string& sink) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got > 0) {
      sink.append(buffer, static_cast<std::size_t>(got));
      // Leaves as soon as the bound is passed, so a fast writer cannot keep the loop here. The
      // sink is then over by at most one buffer, and run_processes stops the child.
      if (sink.size() > kToolInputBound) return true;
      // A short read means the pipe was emptied; poll reports it again when more arrives.
      if (static_cast<std::size_t>(got) < sizeof buffer) return true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // Zero bytes means that the last writer has closed its end. Other read errors are treated as
    // the end too.
    fd.reset();
    return false;
  }
}

// Writes until the pipe is full or all bytes are sent. Closing the pipe after the last byte is
// what tells the child that its input is complete.
void feed(Running& child, const std::string& bytes) {
  while (child.in_written < bytes.size()) {
    const ssize_t written =
        ::write(child.in.get(), bytes.data() + child.in_written, bytes.size() - child.in_written);
    if (written > 0) {
      child.in_written += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    // The pipe is full: it stays open, so the next pass polls it for POLLOUT and calls feed again.
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    break;  // the child closed its input: it reads no more
  }
  child.in.reset();
}

// Collects the child's status once it has ended; with `block`, waits for it.
void try_reap(Running& child, bool block) {
  if (child.reaped) return;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(child.pid, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  // With WNOHANG, 0 means that the child is still running.
  if (done == 0) return;
  child.reaped = true;  // a lost child (done < 0) counts as ended
  child.exited = Clock::now();
  // No status is known for a lost child, so exit_status stays -1 and signal stays 0.
  if (done != child.pid) return;
  if (WIFEXITED(status)) child.outcome.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) child.outcome.signal = WTERMSIG(status);
}

// Kills the child's group for `reason` (the first reason given stays) and
// waits for the child itself.
void stop(Running& child, std::string reason) {
  // The kill must come before the blocking wait, which could otherwise last as long as the child
  // does. Afterwards the child is reaped with its streams closed, so the exit pass retires it.
  child.kill_group();
  child.close_streams();
  if (child.outcome.failure.empty()) child.outcome.failure = std::move(reason);
  try_reap(child, true);
}

}  // namespace

std::string ProcessOutcome::describe_end() const {
  // The failure goes first because a child killed by stop usually has signal 9 recorded as well,
  // and "timed out after 600 s" tells more than that.
  if (!failure.empty()) return failure;
  if (signal != 0) return "killed by signal " + std::to_string(signal);
  return "exit status " + std::to_string(exit_status);
}

tl::expected<std::vector<ProcessOutcome>, std::string> run_processes(
    const std::vector<ProcessRequest>& requests, std::size_t max_parallel,
    const ProcessLimits& limits, const ProcessFinished& finished) {
  // With 0 no child would be started and the loop below would not end.
  if (max_parallel == 0) max_parallel = 1;
  const StopSignals stop_signals;
  // One slot per request, so the order of results does not depend on the order in which children
  // end.
  std::vector<ProcessOutcome> outcomes(requests.size());
  std::deque<std::size_t> waiting;
  for (std::size_t i = 0; i < requests.size(); ++i) waiting.push_back(i);
  std::vector<Running> running;
  const auto stop_all = [&running](const std::string& reason) {
    for (Running& child : running) stop(child, reason);
  };

  while (!waiting.empty() || !running.empty()) {
    while (!waiting.empty() && running.size() < max_parallel) {
      running.push_back(start(requests[waiting.front()], waiting.front()));
      waiting.pop_front();
    }

    // Wait for output, or until the next exit check or deadline.
    std::vector<pollfd> polled;
    // Parallel to polled. Both are rebuilt in each pass, because erasing a retired child shifts
    // the indexes of those after it.
    std::vector<std::pair<std::size_t, int>> owners;  // (child, 0 in / 1 out / 2 err)
    for (std::size_t i = 0; i < running.size(); ++i) {
      Running& child = running[i];
      if (child.in.open()) {
        polled.push_back({child.in.get(), POLLOUT, 0});
        owners.emplace_back(i, 0);
      }
      if (child.out.open()) {
        polled.push_back({child.out.get(), POLLIN, 0});
        owners.emplace_back(i, 1);
      }
      if (child.err.open()) {
        polled.push_back({child.err.get(), POLLIN, 0});
        owners.emplace_back(i, 2);
      }
    }
    // The exit of a child does not wake poll, hence the short timeout. With no stream open the
    // call is a plain sleep, which keeps the loop from spinning.
    const int ready = ::poll(polled.empty() ? nullptr : polled.data(), polled.size(),
                             static_cast<int>(kReapPoll.count()));
    // Tested before the poll result, because a signal during poll makes it return -1 with EINTR.
    if (g_stop_signal != 0) {
      const int signal = g_stop_signal;
      stop_all("interrupted");
      return tl::unexpected("interrupted by signal " + std::to_string(signal) +
                            "; every worker still running was stopped");
    }
    // EINTR alone is no failure: the stream loop is skipped for this pass and exits are still
    // checked.
    if (ready < 0 && errno != EINTR) {
      const std::string reason =
          std::string("cannot wait for the children: ") + std::strerror(errno);
      stop_all(reason);
      return tl::unexpected(reason);
    }
    for (std::size_t k = 0; ready > 0 && k < polled.size(); ++k) {
      // Any flag counts, POLLHUP and POLLERR included: the read or write that follows then meets
      // the end and closes the stream.
      if (polled[k].revents == 0) continue;
      Running& child = running[owners[k].first];
      switch (owners[k].second) {
        case 0:
          feed(child, requests[child.request].stdin_bytes);
          break;
        case 1:
          (void)drain(child.out, child.outcome.out);
          break;
        default:
          (void)drain(child.err, child.outcome.err);
          break;
      }
      if (child.outcome.out.size() > kToolInputBound ||
          child.outcome.err.size() > kToolInputBound) {
        stop(child, "output exceeds 64 MiB");
      }
    }

    // Taken before try_reap, so a child reaped in this pass has spent no grace time yet.
    const Clock::time_point now = Clock::now();
    // The index advances when a child stays. After an erase the next child has moved to position
    // i.
    for (std::size_t i = 0; i < running.size();) {
      Running& child = running[i];
      if (child.pid > 0) {
        try_reap(child, false);
        // try_reap has just run, so a child that ended with its streams closed counts as finished
        // even if this pass comes after the limit. One that exited but has an open stream can
        // still time out.
        if (limits.timeout && now - child.started >= *limits.timeout &&
            (!child.reaped || child.streams_open())) {
          stop(child, "timed out after " + seconds_text(*limits.timeout) + " s");
        } else if (child.reaped && child.streams_open() &&
                   now - child.exited >= limits.stream_grace) {
          stop(child, "exited, but what it started still held its output open " +
                          seconds_text(limits.stream_grace) + " s later; stopped them");
        }
      }
      if (!child.reaped || child.streams_open()) {
        ++i;
        continue;
      }
      if (child.pid > 0) {
        child.kill_group();  // whatever it left running without its streams
        child.outcome.seconds = std::chrono::duration<double>(child.exited - child.started).count();
      }
      // Copied before the erase, after which `child` no longer refers to this child.
      const std::size_t request = child.request;
      outcomes[request] = std::move(child.outcome);
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      // The callback sees the outcome in its final slot. A repeat joins the back of the queue and
      // later overwrites that slot; nothing here limits the repeats, so the callback has to return
      // false in the end.
      if (finished && finished(request, outcomes[request])) waiting.push_back(request);
    }
  }
  return outcomes;
}

}  // namespace tilvar_cli
