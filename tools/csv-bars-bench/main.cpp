// Reads a CSV bars file as `tilvar` does (the whole file, the CSV reading and
// the row-by-row checks) a few times and prints the fastest time, the bars, the
// file's size and the process's peak resident memory.
//
//   csv-bars-bench /tmp/bars.csv [repeats]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tilvar_core/requests/bar_checks.h"
#include "tilvar_core/requests/csv_bars.h"

namespace {

std::optional<std::string> file_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: csv-bars-bench CSV_FILE [repeats]\n");
    return 2;
  }
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  double best = 1e300;
  std::size_t bars = 0;
  std::size_t bytes = 0;
  for (int run = 0; run < repeats; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto text = file_text(argv[1]);
    if (!text) {
      std::fprintf(stderr, "%s: cannot read\n", argv[1]);
      return 1;
    }
    bytes = text->size();
    auto read = tilvar::bars_from_csv(*text, {});
    if (!read) {
      std::fprintf(stderr, "%s\n", read.error().c_str());
      return 1;
    }
    auto checked = tilvar::check_bars(read->bars, read->times, tilvar::json_bar_place, {});
    if (!checked) {
      std::fprintf(stderr, "%s\n", checked.error().c_str());
      return 1;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
    bars = read->bars.size();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  const double file_mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf(
      "{\"bars\":%zu,\"fileMiB\":%.1f,\"seconds\":%.3f,\"peakMiB\":%.1f,\"peakPerFileSize\":%.2f}"
      "\n",
      bars, file_mib, best, peak_mib, peak_mib / file_mib);
  return 0;
}
