// Warnings met while reading an input that is still accepted (bars allowed
// though odd): the library says them through one sink the front end sets, the
// tool's prints each line on standard error. Without a sink they are dropped.
//
//   set_input_warning_sink([](std::string_view line) { print_to_stderr(line); });
//   warn_about_input("warning: bars allowed though odd (allowOddBars): ...\n");
#pragma once

#include <functional>
#include <string_view>

namespace tilvar {

using InputWarningSink = std::function<void(std::string_view line)>;

// Set once, before any input is read; the sink may be called from the thread
// that reads an input.
void set_input_warning_sink(InputWarningSink sink);

// Hands `line` (ending in a line feed) to the sink.
void warn_about_input(std::string_view line);

}  // namespace tilvar
