/*
 * Generates a reproducible series of price bars from closed formulas and writes it out as JSON
 * text. The bar index alone determines a bar: it gives the timestamp, the close and the volume,
 * and the other prices are fixed offsets from the close. The values feed a fingerprint over exact
 * bits, so even a harmless-looking rearrangement of the arithmetic can change the result.
 */
#include "synthetic_market.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>

#include "qjson/canonical_json.h"

namespace fixtures {

namespace tce = tilvarscript_cuda_engine;

namespace {

constexpr std::int64_t kStartUnixSeconds = 1782086400;  // 2026-06-22T00:00:00Z
constexpr std::int64_t kBarSeconds = 600;

// The close of bar i; k = i / 17 counts the steps down taken so far.
double close_of_bar(int i) {
  const int k = i / 17;
  const double di = static_cast<double>(i);
  if (i <= 250) {
    const double drift = -0.01 * di;
    const double steps = 1.19 * static_cast<double>(k);
    const double offset = drift - steps;
    return 99.44 + offset;
  }
  if (i <= 500) {
    const double drift = 0.19 * static_cast<double>(i - 251);
    // Bar 251 has k = 14, so subtracting 14 starts this regime with no steps taken and a close of
    // 80.47. The first step comes at bar 255, where k becomes 15. The last regime does the same
    // with 44 at bar 751.
    const double steps = 1.19 * static_cast<double>(k - 14);
    const double offset = drift - steps;
    return 80.47 + offset;
  }
  if (i <= 750) {
    const double turns = 2.0 * std::numbers::pi;
    const double angle_numerator = turns * di;
    const double angle = angle_numerator / 17.0;
    // The sine repeats every 17 bars and swings 2.65 either side of 110.1.
    const double wave = 2.65 * std::sin(angle);
    return 110.1 + wave;
  }
  const double drift = 0.01 * static_cast<double>(i - 751);
  const double steps = 1.19 * static_cast<double>(k - 44);
  const double offset = drift - steps;
  return 109.59 + offset;
}

double volume_of_bar(int i) {
  const double di = static_cast<double>(i);
  const double growth = 1.4 * di;
  const double level = 1000.0 + growth;
  const double phase = di * 0.37;
  const double swing = 280.0 * std::sin(phase);
  const double volume = level + swing;
  // Bar 0 counts as a spike too: 1000 + 0 + 0, plus 900, gives 1900.
  return i % 41 == 0 ? volume + 900.0 : volume;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void civil_from_days(std::int64_t days, int& year, int& month, int& day) {
  // Moves day zero to 0000-03-01. With years starting in March the leap day falls at the end, and
  // the calendar repeats every 146097 days. Day 20626 becomes 740094, which is era 5, day 9609,
  // year 26 and day-of-year 113, hence shifted month 3 and day 22: 2026-06-22.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  // January and February close the March-based year, so they belong to the next civil year.
  year = static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
}

// Expects a non-negative time, because / and % truncate towards zero and would yield a negative
// time of day otherwise.
std::string utc_timestamp(std::int64_t unix_seconds) {
  const std::int64_t days = unix_seconds / 86400;
  const std::int64_t seconds_of_day = unix_seconds % 86400;
  int year = 0;
  int month = 0;
  int day = 0;
  civil_from_days(days, year, month, day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, month, day,
                static_cast<int>(seconds_of_day / 3600), static_cast<int>(seconds_of_day / 60 % 60),
                static_cast<int>(seconds_of_day % 60));
  return text;
}

}  // namespace

std::vector<tce::Bar> synthetic_market_bars() {
  std::vector<tce::Bar> bars;
  bars.reserve(kBarCount);
  for (int i = 0; i < kBarCount; ++i) {
    tce::Bar bar;
    bar.timestamp = utc_timestamp(kStartUnixSeconds + kBarSeconds * i);
    const double p = close_of_bar(i);
    bar.close = p;
    bar.open = p - 0.15;
    bar.high = p + 0.45;
    // Taken from the already rounded open, which need not equal p - 0.45 to the last bit.
    bar.low = bar.open - 0.3;
    bar.volume = volume_of_bar(i);
    bars.push_back(std::move(bar));
  }
  return bars;
}

std::string market_bars_text(const std::vector<tce::Bar>& bars) {
  std::string out = "[\n";
  // Pointers to members fix the output order, which canonical key order would not preserve.
  const std::pair<const char*, double tce::Bar::*> numbers[] = {
      {"open", &tce::Bar::open},   {"high", &tce::Bar::high},     {"low", &tce::Bar::low},
      {"close", &tce::Bar::close}, {"volume", &tce::Bar::volume},
  };
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const tce::Bar& bar = bars[i];
    out += "{\"timestamp\":";
    // An absent timestamp is written as an empty string, so the text does not keep the two apart.
    qjson::canonical_json::append(qjson::Value(bar.timestamp.value_or("")), out);
    for (const auto& [key, field] : numbers) {
      out += ",\"";
      out += key;
      out += "\":";
      qjson::canonical_json::append_float(bar.*field, out);
    }
    out += i + 1 < bars.size() ? "},\n" : "}\n";
  }
  out += "]\n";
  return out;
}

}  // namespace fixtures
