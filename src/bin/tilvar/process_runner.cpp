#include "process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "streams.h"

namespace tilvar_cli {

namespace {

constexpr int kReapPollMs = 10;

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
  pid_t pid = -1;
  Fd in;  // the pipe to the child's stdin, while bytes remain
  std::size_t in_written = 0;
  Fd out;
  Fd err;
  ProcessOutcome outcome;
};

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

tl::expected<Running, std::string> start(const ProcessRequest& request, std::size_t index) {
  Running child;
  child.request = index;
  Fd child_stdin;
  if (request.stdin_file) {
    child_stdin = Fd(::open(request.stdin_file->c_str(), O_RDONLY | O_CLOEXEC));
    if (!child_stdin.open()) {
      return tl::unexpected(*request.stdin_file + ": cannot open: " + std::strerror(errno));
    }
  } else {
    auto in = make_pipe();
    if (!in) return tl::unexpected(std::move(in.error()));
    child_stdin = std::move(in->read_end);
    child.in = std::move(in->write_end);
    ::fcntl(child.in.get(), F_SETFL, O_NONBLOCK);
  }
  auto out = make_pipe();
  if (!out) return tl::unexpected(std::move(out.error()));
  auto err = make_pipe();
  if (!err) return tl::unexpected(std::move(err.error()));

  SpawnActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), child_stdin.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), out->write_end.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), err->write_end.get(), STDERR_FILENO);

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

  const int failed = ::posix_spawn(&child.pid, request.program.c_str(), actions.get(), nullptr,
                                   argv.data(), envp.data());
  if (failed != 0) {
    return tl::unexpected(request.program + ": cannot start: " + std::strerror(failed));
  }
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
      if (sink.size() > kInputBound) return true;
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

bool try_reap(Running& child, bool block) {
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(child.pid, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != child.pid) return done < 0;  // a lost child counts as ended
  if (WIFEXITED(status)) child.outcome.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) child.outcome.signal = WTERMSIG(status);
  return true;
}

}  // namespace

std::string ProcessOutcome::describe_end() const {
  if (signal != 0) return "killed by signal " + std::to_string(signal);
  return "exit status " + std::to_string(exit_status);
}

tl::expected<std::vector<ProcessOutcome>, std::string> run_processes(
    const std::vector<ProcessRequest>& requests, std::size_t max_parallel) {
  if (max_parallel == 0) max_parallel = 1;
  std::vector<ProcessOutcome> outcomes(requests.size());
  std::vector<Running> running;
  std::optional<std::string> failure;
  std::size_t next = 0;

  while (true) {
    while (!failure && next < requests.size() && running.size() < max_parallel) {
      auto child = start(requests[next], next);
      if (!child) {
        failure = std::move(child.error());
        break;
      }
      running.push_back(std::move(*child));
      ++next;
    }
    if (running.empty()) break;

    std::vector<pollfd> polled;
    std::vector<std::pair<std::size_t, int>> owners;  // (child, 0 in / 1 out / 2 err)
    bool awaiting_exit = false;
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
      if (!child.in.open() && !child.out.open() && !child.err.open()) awaiting_exit = true;
    }
    if (!polled.empty()) {
      const int ready = ::poll(polled.data(), polled.size(), awaiting_exit ? kReapPollMs : -1);
      if (ready < 0 && errno != EINTR) {
        failure = std::string("cannot wait for the children: ") + std::strerror(errno);
        for (Running& child : running) ::kill(child.pid, SIGKILL);
        for (Running& child : running) (void)try_reap(child, true);
        break;
      }
      for (std::size_t k = 0; ready > 0 && k < polled.size(); ++k) {
        if (polled[k].revents == 0) continue;
        Running& child = running[owners[k].first];
        const std::string& bytes = requests[child.request].stdin_bytes;
        switch (owners[k].second) {
          case 0:
            feed(child, bytes);
            break;
          case 1:
            (void)drain(child.out, child.outcome.out);
            break;
          default:
            (void)drain(child.err, child.outcome.err);
            break;
        }
        if (child.outcome.out.size() > kInputBound || child.outcome.err.size() > kInputBound) {
          if (!failure) failure = requests[child.request].program + ": output exceeds 64 MiB";
          ::kill(child.pid, SIGKILL);
          child.in.reset();
          child.out.reset();
          child.err.reset();
        }
      }
    } else {
      ::poll(nullptr, 0, kReapPollMs);
    }

    for (std::size_t i = 0; i < running.size();) {
      Running& child = running[i];
      const bool streams_closed = !child.in.open() && !child.out.open() && !child.err.open();
      if (streams_closed && try_reap(child, false)) {
        outcomes[child.request] = std::move(child.outcome);
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  if (failure) return tl::unexpected(std::move(*failure));
  return outcomes;
}

}  // namespace tilvar_cli
