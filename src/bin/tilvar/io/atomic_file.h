// Files replaced whole or not at all. The new contents go to a temporary file
// created exclusively beside the target, are flushed and synced, and the
// temporary file is renamed over the target before the folder is synced, so a
// crash or a full disk at any moment leaves either the old complete file or the
// new complete file. A target that is a symbolic link, is not a regular file,
// or is the same file as one of the command's inputs is refused, never
// written. A signal that ends the process while the temporary file exists
// removes it first, and the temporaries a killed process left beside a target
// are removed by the next write of that target.
//
//   auto written = write_file_atomically("out/round.svg", text, {"resp-0.json"});
//   // "resp-0.json: is also an input of this command; not overwritten"
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tilvar {

// Whether `path` may be replaced: it does not exist, or it is a regular file
// that is not a symbolic link and is none of `inputs` (compared by device and
// inode, so other names of one file count). The message names `path`.
[[nodiscard]] tl::expected<void, std::string> check_replaceable(
    const std::string& path, std::span<const std::string> inputs = {});

// check_replaceable, then the temporary file, sync, rename and folder sync. On
// failure the temporary file is removed and the target is as it was.
[[nodiscard]] tl::expected<void, std::string> write_file_atomically(
    const std::string& path, std::string_view text, std::span<const std::string> inputs = {});

// For tests: called with the temporary file and the target once the contents
// are synced, right before the target is checked again and replaced; nullptr
// (the default) calls nothing.
using BeforeReplaceHook = void (*)(const std::string& temporary, const std::string& target);
void set_before_replace_hook(BeforeReplaceHook hook);

}  // namespace tilvar
