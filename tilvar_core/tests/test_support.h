// Shared by the worker's tests: committed files, in-place edits of parsed
// documents, and running a program as a child process with piped standard
// streams.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qjson/reader.h"
#include "qjson/value.h"

namespace tilvar::testing {

inline std::string source_path(std::string_view relative) {
  return std::string(TILVAR_SOURCE_DIR) + "/" + std::string(relative);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline std::string read_fixture(std::string_view name) {
  return read_file(source_path("fixtures/" + std::string(name)));
}

inline qjson::Value read_fixture_document(std::string_view name) {
  auto document = qjson::read(read_fixture(name));
  if (!document) throw std::runtime_error(document.error());
  return std::move(*document);
}

// The member at `path` inside nested objects, created when absent.
inline qjson::Value& member(qjson::Value& document, const std::vector<std::string_view>& path) {
  qjson::Value* current = &document;
  for (std::string_view key : path) current = &current->as_object()[std::string(key)];
  return *current;
}

inline void erase_member(qjson::Value& document, const std::vector<std::string_view>& parent,
                         std::string_view key) {
  member(document, parent).as_object().erase(std::string(key));
}

// Mutations of a document, for tables of cases.
inline auto set_member(std::vector<std::string_view> path, qjson::Value value) {
  return [path = std::move(path), value = std::move(value)](qjson::Value& document) {
    member(document, path) = value;
  };
}

inline auto remove_member(std::vector<std::string_view> parent, std::string_view key) {
  return [parent = std::move(parent), key](qjson::Value& document) {
    erase_member(document, parent, key);
  };
}

struct ProcessResult {
  int exit_status = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` with `arguments`, feeding `input` on its standard input (the
// child may stop reading early) and collecting both output streams.
inline ProcessResult run_process(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 std::string_view input) {
  ::signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      ::close(fd);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  ProcessResult result;
  int in_fd = in_pipe[1];
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3] = {{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    if (in_fd >= 0 && fds[0].revents != 0) {
      const ssize_t written = ::write(in_fd, input.data(), input.size());
      if (written > 0) input.remove_prefix(static_cast<std::size_t>(written));
      if ((written < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    const std::pair<int*, std::string*> readers[] = {{&out_fd, &result.out},
                                                     {&err_fd, &result.err}};
    for (std::size_t i = 0; i < 2; ++i) {
      int& fd = *readers[i].first;
      if (fd < 0 || fds[i + 1].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        readers[i].second->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace tilvar::testing
