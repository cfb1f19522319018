#include "tilvar_core/slice/slice_input.h"

#include "qjson/reader.h"

namespace tilvar {

namespace {

constexpr std::string_view kNotUtf8 = "cannot read stdin: stream did not contain valid UTF-8";
constexpr std::string_view kOutOfBound = "slice input is empty or exceeds its bound";

}  // namespace

tl::expected<std::string_view, std::string> check_input_bytes(std::string_view bytes) {
  if (!qjson::is_valid_utf8(bytes)) return tl::unexpected(std::string(kNotUtf8));
  if (bytes.empty() || bytes.size() > kInputBound) {
    return tl::unexpected(std::string(kOutOfBound));
  }
  return bytes;
}

}  // namespace tilvar
