// Build step: reads the committed market dataset with the engine's own bar reader
// and writes it out as C++ source, every price an exact hexadecimal literal, so
// that the worker starts from ready bars instead of parsing the text at each run.
// The worker still checks the bar count and fingerprint of what it was given.
//
//   embed-market-bars fixtures/market_bars.json OUT.cpp
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tilvarscript_cuda_engine/model.h"

namespace {

namespace tce = tilvarscript_cuda_engine;

// A string view over a literal with every byte as an octal escape: no byte of a
// timestamp can end the literal or be read as an escape of its own, and the
// explicit length keeps a NUL byte.
std::string string_view_literal(const std::string& bytes) {
  std::string out = "std::string_view(\"";
  char escape[8];
  for (unsigned char c : bytes) {
    std::snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned>(c));
    out += escape;
  }
  return out + "\", " + std::to_string(bytes.size()) + ")";
}

// %a prints the double's exact bits; a finite value is all JSON can hold.
bool append_number(double d, std::string& out) {
  if (!std::isfinite(d)) return false;
  char text[64];
  std::snprintf(text, sizeof text, "%a", d);
  out += text;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed-market-bars DATASET.json OUT.cpp\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "embed-market-bars: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto bars = tce::bars_from_json(text);
  if (!bars) {
    std::fprintf(stderr, "embed-market-bars: %s: %s\n", argv[1], bars.error().c_str());
    return 1;
  }

  std::string out =
      "// Generated at build time from fixtures/market_bars.json; do not edit.\n"
      "#include <iterator>\n"
      "#include <optional>\n"
      "#include <string>\n"
      "#include <string_view>\n"
      "#include <vector>\n\n"
      "#include \"tilvar_core/slice/dataset.h\"\n\n"
      "namespace tilvar {\n\n"
      "namespace {\n\n"
      "struct EmbeddedBar {\n"
      "  bool has_timestamp;\n"
      "  std::string_view timestamp;\n"
      "  double open, high, low, close, volume;\n"
      "};\n\n"
      "constexpr EmbeddedBar kEmbeddedBars[] = {\n";
  for (const tce::Bar& bar : *bars) {
    out += "    {";
    out += bar.timestamp ? "true, " + string_view_literal(*bar.timestamp)
                         : std::string("false, std::string_view()");
    for (double value : {bar.open, bar.high, bar.low, bar.close, bar.volume}) {
      out += ", ";
      if (!append_number(value, out)) {
        std::fprintf(stderr, "embed-market-bars: %s holds a number that is not finite\n", argv[1]);
        return 1;
      }
    }
    out += "},\n";
  }
  out +=
      "};\n\n"
      "}  // namespace\n\n"
      "std::vector<tilvarscript_cuda_engine::Bar> embedded_market_bars() {\n"
      "  std::vector<tilvarscript_cuda_engine::Bar> bars;\n"
      "  bars.reserve(std::size(kEmbeddedBars));\n"
      "  for (const EmbeddedBar& bar : kEmbeddedBars) {\n"
      "    bars.push_back({.timestamp = bar.has_timestamp\n"
      "                                     ? std::optional<std::string>(bar.timestamp)\n"
      "                                     : std::nullopt,\n"
      "                    .open = bar.open,\n"
      "                    .high = bar.high,\n"
      "                    .low = bar.low,\n"
      "                    .close = bar.close,\n"
      "                    .volume = bar.volume});\n"
      "  }\n"
      "  return bars;\n"
      "}\n\n"
      "}  // namespace tilvar\n";

  // Written whole and renamed, so that an interrupted build leaves no half file.
  const std::string temporary = std::string(argv[2]) + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << out;
    if (!file.flush()) {
      std::fprintf(stderr, "embed-market-bars: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), argv[2]) != 0) {
    std::fprintf(stderr, "embed-market-bars: cannot rename to %s\n", argv[2]);
    return 1;
  }
  return 0;
}
