// Files the JSON library's tests read: the parsing corpus and whole files.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qjson_test {

// The JSONTestSuite parsing files (y_: must be accepted, n_: must be rejected,
// i_: free choice).
inline std::filesystem::path parsing_corpus() {
  return std::filesystem::path(TILVAR_SOURCE_DIR) / "json" / "tests" / "data" / "JSONTestSuite" /
         "test_parsing";
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace qjson_test
