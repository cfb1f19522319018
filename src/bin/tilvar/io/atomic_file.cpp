#include "io/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>

#include "io/streams.h"

namespace tilvar {

namespace {

std::string failed(const std::string& path, std::string_view action, int error) {
  return path + ": cannot " + std::string(action) + ": " + std::strerror(error);
}

// The folder that holds `path`, as a path that opens it.
std::string folder_of(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// The temporary file's name: "." and the target's name, ".tmp-" and six
// characters that mkostemp chooses.
constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kTemporarySuffix = 6;

std::string temporary_prefix(const std::string& path) {
  std::string prefix(1, '.');
  prefix.append(std::filesystem::path(path).filename().string());
  prefix.append(kTemporaryMark);
  return prefix;
}

// Removes what an earlier run that was killed mid-write left beside `path`:
// files named exactly as this writer names its temporaries for that target.
void remove_stale_temporaries(const std::string& folder, const std::string& path) {
  const std::string prefix = temporary_prefix(path);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + kTemporarySuffix || !name.starts_with(prefix)) continue;
    const std::string_view suffix = std::string_view(name).substr(prefix.size());
    bool generated = true;
    for (const char c : suffix) {
      generated =
          generated && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
    }
    std::error_code ignored;
    if (generated && entry.is_regular_file(ignored)) std::filesystem::remove(entry.path(), ignored);
  }
}

// The signals that end the process by default and may arrive while a
// temporary file exists.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The temporary file that a signal must remove, as bytes the handler can read.
char g_temporary[PATH_MAX + 1];
volatile std::sig_atomic_t g_temporary_set = 0;

extern "C" void remove_temporary_and_end(int signal) {
  if (g_temporary_set != 0) ::unlink(g_temporary);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// For its lifetime, an ending signal removes the temporary file before the
// process ends. Signals that are ignored or caught elsewhere are left as they
// are (the process runner catches them and finishes the write first).
class TemporaryGuard {
 public:
  explicit TemporaryGuard(const std::string& temporary) {
    if (temporary.size() > PATH_MAX) return;
    std::memcpy(g_temporary, temporary.c_str(), temporary.size() + 1);
    g_temporary_set = 1;
    struct sigaction action {};
    action.sa_handler = remove_temporary_and_end;
    sigemptyset(&action.sa_mask);
    for (int signal : kEndingSignals) sigaddset(&action.sa_mask, signal);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      struct sigaction current {};
      ::sigaction(kEndingSignals[i], nullptr, &current);
      if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO) != 0) continue;
      ::sigaction(kEndingSignals[i], &action, nullptr);
      installed_[i] = true;
    }
  }
  ~TemporaryGuard() {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      if (installed_[i]) ::sigaction(kEndingSignals[i], &defaults, nullptr);
    }
    g_temporary_set = 0;
  }
  TemporaryGuard(const TemporaryGuard&) = delete;
  TemporaryGuard& operator=(const TemporaryGuard&) = delete;

 private:
  bool installed_[std::size(kEndingSignals)] = {};
};

BeforeReplaceHook g_before_replace = nullptr;

// The umask, read without changing it for longer than this call.
mode_t file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0644 & ~mask);
}

}  // namespace

void set_before_replace_hook(BeforeReplaceHook hook) { g_before_replace = hook; }

tl::expected<void, std::string> check_replaceable(const std::string& path,
                                                  std::span<const std::string> inputs) {
  struct stat target {};
  if (::lstat(path.c_str(), &target) != 0) {
    if (errno == ENOENT) return {};
    return tl::unexpected(failed(path, "inspect", errno));
  }
  if (S_ISLNK(target.st_mode)) {
    return tl::unexpected(path + ": is a symbolic link; not written through it");
  }
  if (!S_ISREG(target.st_mode)) {
    return tl::unexpected(path + ": is not a regular file; not replaced");
  }
  for (const std::string& input : inputs) {
    struct stat other {};
    if (::stat(input.c_str(), &other) == 0 && other.st_dev == target.st_dev &&
        other.st_ino == target.st_ino) {
      return tl::unexpected(path + ": is also an input of this command; not overwritten");
    }
  }
  return {};
}

tl::expected<void, std::string> write_file_atomically(const std::string& path,
                                                      std::string_view text,
                                                      std::span<const std::string> inputs) {
  if (auto replaceable = check_replaceable(path, inputs); !replaceable) return replaceable;
  const std::string folder = folder_of(path);
  remove_stale_temporaries(folder, path);
  // mkostemp opens with O_CREAT | O_EXCL: a name planted in the folder, a
  // symbolic link included, is never opened. The signals are held back from
  // its creation until the guard is in place, so that no temporary file
  // exists unguarded.
  std::string name = temporary_prefix(path);
  name.append(kTemporarySuffix, 'X');
  std::string temporary = (std::filesystem::path(folder) / name).string();
  sigset_t ending, previous;
  sigemptyset(&ending);
  for (int signal : kEndingSignals) sigaddset(&ending, signal);
  ::sigprocmask(SIG_BLOCK, &ending, &previous);
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  const int create_error = errno;
  std::optional<TemporaryGuard> guard;
  if (fd >= 0) guard.emplace(temporary);
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (fd < 0) return tl::unexpected(failed(path, "create a temporary file", create_error));

  int error = 0;
  std::string_view action;
  if (::fchmod(fd, file_mode()) != 0) {
    error = errno;
    action = "set the mode of";
  } else if (!write_all(fd, text)) {
    error = errno;
    action = "write";
  } else if (::fsync(fd) != 0) {
    error = errno;
    action = "sync";
  }
  if (::close(fd) != 0 && error == 0) {
    error = errno;
    action = "write";
  }
  if (error == 0) {
    if (g_before_replace != nullptr) g_before_replace(temporary, path);
    // The target may have been replaced by a link since it was checked; the
    // rename replaces the link itself, never what it points to.
    if (auto replaceable = check_replaceable(path, inputs); !replaceable) {
      ::unlink(temporary.c_str());
      return replaceable;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
      error = errno;
      action = "replace";
    }
  }
  if (error != 0) {
    ::unlink(temporary.c_str());
    return tl::unexpected(failed(path, action, error == 0 ? EIO : error));
  }
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return tl::unexpected(failed(folder, "open to sync", errno));
  const bool synced = ::fsync(folder_fd) == 0;
  const int sync_error = errno;
  ::close(folder_fd);
  if (!synced) return tl::unexpected(failed(folder, "sync", sync_error));
  return {};
}

}  // namespace tilvar
