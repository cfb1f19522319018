// Files replaced whole or not at all: a failed write leaves the old file and
// no temporary file, and what must not be written is refused.
#include "atomic_file.h"

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tilvar_test_support.h"

namespace tilvar_cli::testing {
namespace {

namespace fs = std::filesystem;

// Gives the bare names in directory_iterator's order, which the standard leaves unspecified, so
// callers compare a list of one name or only the count.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(AtomicFileTest, ReplacesWholeOrLeavesTheOldFile) {
  ScratchDir dir;
  const std::string target = dir.write("result.json", "old complete file\n");
  ASSERT_TRUE(write_file_atomically(target, "new complete file\n").has_value());
  EXPECT_EQ(read_text(target), "new complete file\n");
  // The mask drops the set-uid, set-gid and sticky bits; what is left must be exactly 0644.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  // A file size limit stands in for a full disk: the write fails midway.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // Only the soft limit drops, so the saved one can be put back without privilege. 4096 bytes is
  // well short of the 100000 written below.
  small.rlim_cur = 4096;
  // By default SIGXFSZ ends the process; ignored, it lets the write fail with EFBIG, whose text is
  // "File too large".
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked only once limit and handler are restored, because a failed
  // ASSERT returns at once and would leave later tests under the small limit.
  const auto failed = write_file_atomically(target, std::string(100000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), target + ": cannot write: File too large");
  EXPECT_EQ(read_text(target), "new complete file\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"result.json"});

  const auto absent_folder = write_file_atomically(dir.file("absent/result.json"), "x");
  ASSERT_FALSE(absent_folder.has_value());
  EXPECT_EQ(absent_folder.error(),
            dir.file("absent/result.json") +
                ": cannot create a temporary file: No such file or directory");
}

TEST(AtomicFileTest, RefusesLinksOtherKindsAndInputs) {
  ScratchDir dir;
  const std::string input = dir.write("input.json", "{}\n");
  const std::string link = dir.file("link.json");
  // The link leads to the input, yet the expected message is the one about links, not the one
  // about inputs.
  fs::create_symlink(input, link);
  const std::string dangling = dir.file("dangling.json");
  fs::create_symlink(dir.file("nowhere"), dangling);
  const std::string folder = dir.file("folder");
  fs::create_directory(folder);
  const std::vector<std::string> inputs = {input};
  const struct {
    std::string target;
    std::string message;
  } cases[] = {
      {link, link + ": is a symbolic link; not written through it"},
      {dangling, dangling + ": is a symbolic link; not written through it"},
      {folder, folder + ": is not a regular file; not replaced"},
      {input, input + ": is also an input of this command; not overwritten"},
  };
  for (const auto& c : cases) {
    const auto written = write_file_atomically(c.target, "replaced\n", inputs);
    ASSERT_FALSE(written.has_value()) << c.target;
    EXPECT_EQ(written.error(), c.message);
  }
  EXPECT_EQ(read_text(input), "{}\n");
  // Writing through the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(dir.file("nowhere")));
  // The four are input.json, link.json, dangling.json and folder; a fifth would be a leftover
  // temporary file.
  EXPECT_EQ(names_in(dir.path()).size(), 4u);
}

}  // namespace
}  // namespace tilvar_cli::testing
