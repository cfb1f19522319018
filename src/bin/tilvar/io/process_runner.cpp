#include "io/process_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <deque>
#include <set>
#include <thread>
#include <utility>

#include "io/streams.h"

namespace tilvar {

namespace {

using Clock = std::chrono::steady_clock;

// Exits are noticed by polling waitpid at most this long apart.
constexpr std::chrono::milliseconds kReapPoll(20);

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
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
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return tl::unexpected(std::string("cannot create a pipe: ") + std::strerror(errno));
  }
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

struct Running {
  std::size_t request = 0;
  pid_t pid = -1;  // also the id of the child's process group
  bool reaped = false;
  Clock::time_point started;
  Clock::time_point exited;
  Fd in;  // the pipe to the child's stdin, while bytes remain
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

// The signals that interrupt a run, and the one that arrived (0: none).
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
volatile std::sig_atomic_t g_stop_signal = 0;
extern "C" void note_stop_signal(int signal) { g_stop_signal = signal; }

// Catches the stop signals for its lifetime and restores what was there.
class StopSignals {
 public:
  StopSignals() {
    g_stop_signal = 0;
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
  struct sigaction previous_[std::size(kStopSignals)]{};
};

std::string seconds_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  std::string fraction = std::to_string(ms % 1000);
  fraction.insert(0, 3 - fraction.size(), '0');
  while (fraction.back() == '0') fraction.pop_back();
  return std::to_string(ms / 1000) + "." + fraction;
}

// A small file of /proc read whole; empty when it cannot be read.
std::string read_small_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return text;
}

// A child that never ran: its outcome is the reason.
Running not_started(std::size_t index, std::string failure) {
  Running child;
  child.request = index;
  child.reaped = true;
  child.outcome.failure = std::move(failure);
  return child;
}

Running start(const ProcessRequest& request, std::size_t index) {
  Running child;
  child.request = index;
  Fd child_stdin;
  if (request.stdin_file) {
    auto opened = open_regular_file(*request.stdin_file);
    if (!opened) return not_started(index, std::move(opened.error()));
    child_stdin = Fd(*opened);
  } else {
    auto in = make_pipe();
    if (!in) return not_started(index, std::move(in.error()));
    child_stdin = std::move(in->read_end);
    child.in = std::move(in->write_end);
    ::fcntl(child.in.get(), F_SETFL, O_NONBLOCK);
  }
  auto out = make_pipe();
  if (!out) return not_started(index, std::move(out.error()));
  auto err = make_pipe();
  if (!err) return not_started(index, std::move(err.error()));

  std::vector<std::string> words;
  words.reserve(request.arguments.size() + 1);
  words.push_back(request.program);
  words.insert(words.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = request.environment;
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  // The child tells why it could not execute the program through this pipe,
  // which its exec closes.
  auto exec_errors = make_pipe();
  if (!exec_errors) return not_started(index, std::move(exec_errors.error()));

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    return not_started(index, request.program + ": cannot start: " + std::strerror(errno));
  }
  if (pid == 0) {
    // In the child, only calls that are safe after fork. Its own process
    // group; killed when this process ends, however it ends; the signals this
    // process ignores or catches back at their defaults, nothing blocked.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ::sigaction(SIGPIPE, &defaults, nullptr);
    for (int signal : kStopSignals) ::sigaction(signal, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(child_stdin.get(), STDIN_FILENO) < 0 ||
        ::dup2(out->write_end.get(), STDOUT_FILENO) < 0 ||
        ::dup2(err->write_end.get(), STDERR_FILENO) < 0) {
      const int error = errno;
      (void)!::write(exec_errors->write_end.get(), &error, sizeof error);
      ::_exit(127);
    }
    ::execve(request.program.c_str(), argv.data(), envp.data());
    const int error = errno;
    (void)!::write(exec_errors->write_end.get(), &error, sizeof error);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so that no kill of the group comes too early
  exec_errors->write_end.reset();
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(exec_errors->read_end.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return not_started(index, request.program + ": cannot start: " + std::strerror(exec_error));
  }
  child.pid = pid;
  child.started = Clock::now();
  child.outcome.started = true;
  child.out = std::move(out->read_end);
  child.err = std::move(err->read_end);
  ::fcntl(child.out.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(child.err.get(), F_SETFL, O_NONBLOCK);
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
      if (sink.size() > kToolInputBound) return true;
      if (static_cast<std::size_t>(got) < sizeof buffer) return true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();
    return false;
  }
}

void feed(Running& child, const std::string& bytes) {
  while (child.in_written < bytes.size()) {
    const ssize_t written =
        ::write(child.in.get(), bytes.data() + child.in_written, bytes.size() - child.in_written);
    if (written > 0) {
      child.in_written += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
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
  if (done == 0) return;
  child.reaped = true;  // a lost child (done < 0) counts as ended
  child.exited = Clock::now();
  if (done != child.pid) return;
  if (WIFEXITED(status)) child.outcome.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) child.outcome.signal = WTERMSIG(status);
}

// Every process but this one, by its folder in /proc.
std::vector<pid_t> other_processes() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    const std::string_view name = entry->d_name;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error == std::errc() && end == name.data() + name.size() && pid != self) {
      pids.push_back(pid);
    }
  }
  ::closedir(proc);
  return pids;
}

// The processes whose parent is this one (each's stat names its parent after
// the command in parentheses, which may hold any byte).
std::set<pid_t> own_children() {
  std::set<pid_t> children;
  for (const pid_t pid : other_processes()) {
    const std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    // ") S 1234 ...": the state, then the parent.
    pid_t parent = 0;
    std::from_chars(stat.data() + close + 4, stat.data() + stat.size(), parent);
    if (parent == ::getpid()) children.insert(pid);
  }
  return children;
}

// The processes that hold one of `pipes` (by inode) open, whatever they are.
std::set<pid_t> holders_of(const std::set<ino_t>& pipes) {
  std::set<pid_t> holders;
  for (const pid_t pid : other_processes()) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(folder.c_str());
    if (fds == nullptr) continue;
    while (const dirent* fd = ::readdir(fds)) {
      struct stat target {};
      if (fd->d_name[0] == '.' || ::stat((folder + "/" + fd->d_name).c_str(), &target) != 0) {
        continue;
      }
      if (S_ISFIFO(target.st_mode) && pipes.count(target.st_ino) > 0) {
        holders.insert(pid);
        break;
      }
    }
    ::closedir(fds);
  }
  return holders;
}

// The pipe inodes of a child's open output streams.
std::set<ino_t> output_pipes(const Running& child) {
  std::set<ino_t> pipes;
  for (const Fd* fd : {&child.out, &child.err}) {
    struct stat status {};
    if (fd->open() && ::fstat(fd->get(), &status) == 0) pipes.insert(status.st_ino);
  }
  return pipes;
}

// Kills each of `pids` and collects those that are (or become) this
// process's children, for at most about two seconds.
void kill_and_collect(const std::set<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  std::set<pid_t> left = pids;
  while (!left.empty() && Clock::now() < deadline) {
    for (auto pid = left.begin(); pid != left.end();) {
      int status = 0;
      const pid_t done = ::waitpid(*pid, &status, WNOHANG);
      // ECHILD: not (or no longer) a child of this one; its own parent reaps it.
      if (done == *pid || (done < 0 && errno == ECHILD)) {
        pid = left.erase(pid);
      } else {
        ++pid;
      }
    }
    if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Kills the child's group for `reason` (the first reason given stays) and
// waits for the child itself.
void stop(Running& child, std::string reason) {
  child.kill_group();
  child.close_streams();
  if (child.outcome.failure.empty()) child.outcome.failure = std::move(reason);
  try_reap(child, true);
}

}  // namespace

std::string ProcessOutcome::describe_end() const {
  if (!failure.empty()) return failure;
  if (signal != 0) return "killed by signal " + std::to_string(signal);
  return "exit status " + std::to_string(exit_status);
}

tl::expected<std::vector<ProcessOutcome>, std::string> run_processes(
    const std::vector<ProcessRequest>& requests, std::size_t max_parallel,
    const ProcessLimits& limits, const ProcessFinished& finished) {
  if (max_parallel == 0) max_parallel = 1;
  const StopSignals stop_signals;
  // The children this process had before: never ours to stop.
  std::set<pid_t> foreign;
  if (limits.adopt_descendants) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    foreign = own_children();
  }
  std::vector<ProcessOutcome> outcomes(requests.size());
  std::deque<std::size_t> waiting;
  for (std::size_t i = 0; i < requests.size(); ++i) waiting.push_back(i);
  std::vector<Running> running;
  // Orphans adopted from the children: every child of this process that it
  // neither had before nor runs now. Their own orphans come next, so a few
  // rounds are made.
  const auto collect_left_behind = [&]() {
    if (!limits.adopt_descendants) return;
    for (int round = 0; round < 16; ++round) {
      std::set<pid_t> left = own_children();
      for (pid_t pid : foreign) left.erase(pid);
      for (const Running& child : running) left.erase(child.pid);
      if (left.empty()) return;
      kill_and_collect(left);
    }
  };
  const auto stop_all = [&](const std::string& reason) {
    for (Running& child : running) stop(child, reason);
    running.clear();
    collect_left_behind();
  };

  while (!waiting.empty() || !running.empty()) {
    while (!waiting.empty() && running.size() < max_parallel) {
      running.push_back(start(requests[waiting.front()], waiting.front()));
      waiting.pop_front();
    }

    // Wait for output, or until the next exit check or deadline.
    std::vector<pollfd> polled;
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
    const int ready = ::poll(polled.empty() ? nullptr : polled.data(), polled.size(),
                             static_cast<int>(kReapPoll.count()));
    if (g_stop_signal != 0) {
      const int signal = g_stop_signal;
      stop_all("interrupted");
      return tl::unexpected("interrupted by signal " + std::to_string(signal) +
                            "; every worker still running was stopped");
    }
    if (ready < 0 && errno != EINTR) {
      const std::string reason =
          std::string("cannot wait for the children: ") + std::strerror(errno);
      stop_all(reason);
      return tl::unexpected(reason);
    }
    for (std::size_t k = 0; ready > 0 && k < polled.size(); ++k) {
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

    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < running.size();) {
      Running& child = running[i];
      if (child.pid > 0) {
        try_reap(child, false);
        if (limits.timeout && now - child.started >= *limits.timeout &&
            (!child.reaped || child.streams_open())) {
          stop(child, "timed out after " + seconds_text(*limits.timeout) + " s");
        } else if (child.reaped && child.streams_open() &&
                   now - child.exited >= limits.stream_grace) {
          // Whatever holds the output, in the child's group or not.
          if (limits.adopt_descendants) kill_and_collect(holders_of(output_pipes(child)));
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
      const std::size_t request = child.request;
      outcomes[request] = std::move(child.outcome);
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      if (finished && finished(request, outcomes[request])) waiting.push_back(request);
      if (finished && limits.retained_output) {
        for (std::string* bytes : {&outcomes[request].out, &outcomes[request].err}) {
          if (bytes->size() > *limits.retained_output) {
            bytes->resize(*limits.retained_output);
            bytes->shrink_to_fit();
          }
        }
      }
    }
  }
  collect_left_behind();
  return outcomes;
}

}  // namespace tilvar
