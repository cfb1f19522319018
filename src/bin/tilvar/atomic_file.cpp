/*
 * Replaces files through a temporary file and a rename, using POSIX calls directly.
 * check_replaceable runs twice in write_file_atomically: before anything is created, and again
 * just before the rename. Each failing step records its errno and a verb, and the message is put
 * together from both at the end.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "streams.h"

namespace tilvar_cli {

namespace {

std::string failed(const std::string& path, std::string_view action, int error) {
  return path + ": cannot " + std::string(action) + ": " + std::strerror(error);
}

// The folder that holds `path`, as a path that opens it.
std::string folder_of(const std::string& path) {
  // A bare name such as "round.svg" has an empty parent, which open would reject, so it becomes
  // ".".
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// The umask, read without changing it for longer than this call.
mode_t file_mode() {
  // umask can only be read by setting it, hence the second call that puts it back. A mask of 027
  // turns 0644 into 0640.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0644 & ~mask);
}

}  // namespace

tl::expected<void, std::string> check_replaceable(const std::string& path,
                                                  std::span<const std::string> inputs) {
  struct stat target {};
  // lstat looks at the link itself; stat would follow it and the check for links below could never
  // succeed.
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
    // stat follows links here, so an input that is a link to the target counts as the same file.
    // An input that cannot be inspected is skipped.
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
  // mkostemp opens with O_CREAT | O_EXCL: a name planted in the folder, a
  // symbolic link included, is never opened.
  std::string name(1, '.');
  // For "round.svg" the name is ".round.svg.tmp-XXXXXX", in the target's own folder because rename
  // cannot cross file systems.
  name.append(std::filesystem::path(path).filename().string());
  name.append(".tmp-XXXXXX");
  std::string temporary = (std::filesystem::path(folder) / name).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return tl::unexpected(failed(path, "create a temporary file", errno));

  int error = 0;
  std::string_view action;
  // mkostemp creates the file with mode 0600, so the usual mode is set explicitly. The first step
  // to fail skips the ones after it.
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
  // The descriptor is closed in every case, but an error from close counts only if no earlier step
  // failed.
  if (::close(fd) != 0 && error == 0) {
    error = errno;
    action = "write";
  }
  if (error == 0) {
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
  // The rename is a change to the folder, which needs its own sync to reach the disk. The target
  // already has its new contents at this point.
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return tl::unexpected(failed(folder, "open to sync", errno));
  const bool synced = ::fsync(folder_fd) == 0;
  // Saved at once, because close may overwrite errno.
  const int sync_error = errno;
  ::close(folder_fd);
  if (!synced) return tl::unexpected(failed(folder, "sync", sync_error));
  return {};
}

}  // namespace tilvar_cli
