#include "tilvar_core/requests/bar_time.h"

#include <date/date.h>

#include <charconv>

namespace tilvar {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the years four digits hold.
constexpr std::int64_t kFirstSecond = -62135596800;
constexpr std::int64_t kLastSecond = 253402300799;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `count` digits at `at`, advancing past them.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += count;
  return value;
}

bool take(std::string_view text, std::size_t& at, char c) {
  if (at < text.size() && text[at] == c) {
    ++at;
    return true;
  }
  return false;
}

tl::unexpected<std::string> bad(std::string text) { return tl::unexpected(std::move(text)); }

constexpr std::string_view kIsoShape =
    "is not a time: expected YYYY-MM-DD, YYYY-MM-DDTHH:MM:SS with an optional Z or +HH:MM, or "
    "epoch seconds or milliseconds";

tl::expected<std::int64_t, std::string> read_iso(std::string_view text) {
  std::size_t at = 0;
  const auto year = digits(text, at, 4);
  if (!year || !take(text, at, '-')) return bad(std::string(kIsoShape));
  const auto month = digits(text, at, 2);
  if (!month || !take(text, at, '-')) return bad(std::string(kIsoShape));
  const auto day = digits(text, at, 2);
  if (!day) return bad(std::string(kIsoShape));
  const date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                                 date::day{static_cast<unsigned>(*day)}};
  if (*year < 1 || !ymd.ok()) return bad("is not a date of the calendar");
  std::int64_t seconds =
      static_cast<std::int64_t>(date::sys_days(ymd).time_since_epoch().count()) * kSecondsPerDay;
  if (at == text.size()) return seconds;
  if (!take(text, at, 'T') && !take(text, at, ' ')) return bad(std::string(kIsoShape));
  const auto hour = digits(text, at, 2);
  if (!hour || !take(text, at, ':')) return bad(std::string(kIsoShape));
  const auto minute = digits(text, at, 2);
  if (!minute) return bad(std::string(kIsoShape));
  int second = 0;
  if (take(text, at, ':')) {
    const auto read = digits(text, at, 2);
    if (!read) return bad(std::string(kIsoShape));
    second = *read;
    if (take(text, at, '.') || take(text, at, ',')) {
      const std::size_t start = at;
      while (at < text.size() && text[at] == '0') ++at;
      if (at < text.size() && is_digit(text[at])) {
        return bad("has a fraction of a second; bar times are kept to the second");
      }
      if (at == start) return bad(std::string(kIsoShape));
    }
  }
  if (*hour > 23 || *minute > 59 || second > 59) return bad("is not a time of day");
  seconds += *hour * 3600 + *minute * 60 + second;
  if (at == text.size() || (take(text, at, 'Z') && at == text.size())) return seconds;
  const char sign = text[at];
  if (sign != '+' && sign != '-') return bad(std::string(kIsoShape));
  ++at;
  const auto offset_hours = digits(text, at, 2);
  if (!offset_hours) return bad(std::string(kIsoShape));
  int offset_minutes = 0;
  if (at < text.size()) {
    take(text, at, ':');
    const auto read = digits(text, at, 2);
    if (!read || at != text.size()) return bad(std::string(kIsoShape));
    offset_minutes = *read;
  }
  if (*offset_hours > 23 || offset_minutes > 59) return bad("has a zone offset out of range");
  const std::int64_t offset = *offset_hours * 3600 + offset_minutes * 60;
  // A local time ahead of UTC is that much later than the same UTC reading.
  seconds += sign == '+' ? -offset : offset;
  if (seconds < kFirstSecond || seconds > kLastSecond)
    return bad("is outside the years 0001 to 9999");
  return seconds;
}

}  // namespace

tl::expected<std::int64_t, std::string> read_bar_time(std::string_view text, EpochUnit unit) {
  if (text.empty()) return bad("is empty");
  bool all_digits = true;
  for (char c : text) all_digits = all_digits && is_digit(c);
  // Four digits alone are a year in ISO 8601 but a second after 1970 here:
  // only dates with their month and day are read as dates.
  if (!all_digits) return read_iso(text);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return bad("is too large for epoch seconds or milliseconds");
  }
  const bool milliseconds = unit == EpochUnit::Milliseconds ||
                            (unit == EpochUnit::Guess && value >= std::uint64_t{100000000000});
  if (milliseconds) {
    if (value % 1000 != 0)
      return bad("has a fraction of a second; bar times are kept to the second");
    value /= 1000;
  }
  if (value > static_cast<std::uint64_t>(kLastSecond)) return bad("is after the year 9999");
  return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> read_iso_time(std::string_view text) {
  if (text.empty() || !is_digit(text.front())) return std::nullopt;
  for (char c : text) {
    if (!is_digit(c)) {
      auto read = read_iso(text);
      return read ? std::optional<std::int64_t>(*read) : std::nullopt;
    }
  }
  return std::nullopt;
}

std::string normal_bar_time(std::int64_t seconds) {
  std::int64_t day_number = seconds / kSecondsPerDay;
  std::int64_t in_day = seconds % kSecondsPerDay;
  if (in_day < 0) {
    in_day += kSecondsPerDay;
    --day_number;
  }
  const date::year_month_day ymd{date::sys_days{date::days{day_number}}};
  // Written digit by digit: a front end turns whole columns of times into this
  // form, and a formatted print costs more than the rest of a bar's reading.
  std::string text = "0000-00-00T00:00:00Z";
  const auto put = [&text](std::size_t end, unsigned value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i, value /= 10) {
      text[end - 1 - i] = static_cast<char>('0' + value % 10);
    }
  };
  put(4, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  put(7, static_cast<unsigned>(ymd.month()), 2);
  put(10, static_cast<unsigned>(ymd.day()), 2);
  put(13, static_cast<unsigned>(in_day / 3600), 2);
  put(16, static_cast<unsigned>(in_day / 60 % 60), 2);
  put(19, static_cast<unsigned>(in_day % 60), 2);
  return text;
}

}  // namespace tilvar
