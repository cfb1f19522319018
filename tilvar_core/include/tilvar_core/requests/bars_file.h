// A bars file named on the command line read into the JSON list of bars the
// commands' inputs carry: JSON as it is, or CSV (see csv_bars.h) turned into
// bars of the array form. The format is told by content unless forced: after a UTF-8
// byte-order mark and white space, a JSON document starts with `[` or `{`, and
// anything else is read as CSV.
//
//   auto bars = bars_from_file_text(std::move(text), "spy_daily.csv", options);  //
//   [{"close":...,"timestamp":...},...]
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "qjson/value.h"
#include "tilvar_core/requests/bars_file_options.h"

namespace tilvar {

// Whether `text` reads as JSON under `format` (Detect: by its first character).
bool reads_as_json(std::string_view text, InputFormat format);

// The file's bars as a JSON list. A JSON file must hold a list; the bars in it
// are read by the commands. Every failure names the file.
// The bars of the file `path` whose bytes are `file_text` (taken, and freed
// once read); `path` names the file in the messages.
[[nodiscard]] tl::expected<qjson::Value, std::string> bars_from_file_text(
    std::string file_text, const std::string& path, const BarsFileOptions& options);

}  // namespace tilvar
