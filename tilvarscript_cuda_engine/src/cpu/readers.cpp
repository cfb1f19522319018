/*
 * Reads numeric arguments out of condition text by plain substring search, without an expression
 * parser. Calls written as "name(...)" are located one at a time, their argument list is cut at
 * commas, and the pieces go to the number readers of text.h. The readers that walk all calls skip
 * what does not read and return the rest, while the single-call readers take the first call and
 * return nullopt when a required argument is absent or unreadable. A list ends at the first ")",
 * so nested parentheses are not followed.
 */
#include "tilvarscript_cuda_engine/cpu/readers.h"

#include <string>

#include "tilvarscript_cuda_engine/text.h"

namespace tilvarscript_cuda_engine::cpu {
namespace {

// The argument list of one "name(" call: the text up to the next ")", and the
// position just after that ")".
struct Call {
  // A view into the searched text, so it is valid only while that text lives.
  std::string_view inner;
  std::size_t resume = 0;
};

// The first "name(" at or after `from` that is followed by a ")". Once one
// occurrence lacks a ")", every later one does too, so the search stops there.
std::optional<Call> next_call(std::string_view text, std::string_view opener, std::size_t from) {
  // With opener "sma(" the text "sma(20) > 1" gives at 0, inner_start 4 and close 6, hence inner
  // "20" and resume 7.
  const std::size_t at = text.find(opener, from);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t inner_start = at + opener.size();
  const std::size_t close = text.find(')', inner_start);
  if (close == std::string_view::npos) return std::nullopt;
  return Call{text.substr(inner_start, close - inner_start), close + 1};
}

std::string opener_of(std::string_view name) {
  std::string opener(name);
  opener.push_back('(');
  return opener;
}

// Pieces of an argument list between commas, trimmed.
std::vector<std::string_view> pieces_of(std::string_view inner) {
  // The result is never empty: an empty list gives one empty piece, and "20," gives "20" and "".
  // Callers rely on this when they read piece 0.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = inner.find(',', start);
    if (comma == std::string_view::npos) {
      pieces.push_back(text::trim(inner.substr(start)));
      return pieces;
    }
    pieces.push_back(text::trim(inner.substr(start, comma - start)));
    // This may equal inner.size() after a trailing comma; substr accepts that position and yields
    // an empty piece.
    start = comma + 1;
  }
}

std::optional<std::uint64_t> period_of(std::string_view piece) {
  const auto value = text::parse_unsigned_integer(piece);
  if (!value) return std::nullopt;
  // A written 0 becomes 1, while text that does not read as a count gives nullopt, so callers can
  // tell a small period from a missing one.
  return *value == 0 ? 1 : *value;
}

std::optional<std::vector<std::string_view>> first_call_pieces(std::string_view text,
                                                               std::string_view name) {
  // The temporary opener may die after this statement because the returned views point into
  // `text`, not into the opener.
  const auto call = next_call(text, opener_of(name), 0);
  if (!call) return std::nullopt;
  return pieces_of(call->inner);
}

// Neither '+' nor an exponent letter belongs to a run, so "1e5" is seen as the two runs "1" and
// "5".
bool is_number_run_char(char c) { return (c >= '0' && c <= '9') || c == '.' || c == '-'; }

}  // namespace

std::vector<std::uint64_t> periods_in(std::string_view text, std::string_view name) {
  const std::string opener = opener_of(name);
  std::vector<std::uint64_t> periods;
  std::size_t from = 0;
  while (const auto call = next_call(text, opener, from)) {
    // The whole list is read as one period here, unlike in indicator_args_in, which splits it at
    // commas first.
    if (const auto period = period_of(text::trim(call->inner))) periods.push_back(*period);
    from = call->resume;
  }
  return periods;
}

std::vector<std::uint64_t> indicator_args_in(std::string_view text, std::string_view name) {
  const std::string opener = opener_of(name);
  std::vector<std::uint64_t> args;
  std::size_t from = 0;
  while (const auto call = next_call(text, opener, from)) {
    for (const std::string_view piece : pieces_of(call->inner)) {
      // Arguments of all calls go into one flat list: "macd(12,26,9)" adds 12, 26 and 9, and the
      // borders between calls are not kept.
      if (const auto arg = period_of(piece)) args.push_back(*arg);
    }
    from = call->resume;
  }
  return args;
}

std::optional<std::pair<std::uint64_t, double>> band_args_in(std::string_view text,
                                                             std::string_view name) {
  const auto pieces = first_call_pieces(text, name);
  // Pieces after the second are ignored.
  if (!pieces || pieces->size() < 2) return std::nullopt;
  const auto period = period_of((*pieces)[0]);
  const auto multiplier = text::parse_number((*pieces)[1]);
  if (!period || !multiplier) return std::nullopt;
  // Not greater than zero, NaN included, gives a band of zero width.
  const double k = *multiplier > 0.0 ? *multiplier : 0.0;
  return std::pair{*period, k};
}

std::optional<std::tuple<double, double, double>> psar_args_in(std::string_view text) {
  const auto pieces = first_call_pieces(text, "psar");
  if (!pieces || pieces->size() < 3) return std::nullopt;
  const auto start = text::parse_number((*pieces)[0]);
  const auto increment = text::parse_number((*pieces)[1]);
  const auto maximum = text::parse_number((*pieces)[2]);
  if (!start || !increment || !maximum) return std::nullopt;
  return std::tuple{*start, *increment, *maximum};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> linreg_args_in(std::string_view text) {
  const auto pieces = first_call_pieces(text, "linreg");
  // No size check is needed for piece 0, since pieces_of returns at least one piece.
  if (!pieces) return std::nullopt;
  // The period is kept as written: the regression itself raises it to 2.
  const auto period = text::parse_unsigned_integer((*pieces)[0]);
  if (!period) return std::nullopt;
  std::uint64_t offset = 0;
  // A missing or unreadable offset counts as 0, whereas an unreadable period rejects the whole
  // call.
  if (pieces->size() >= 2) offset = text::parse_unsigned_integer((*pieces)[1]).value_or(0);
  return std::pair{*period, offset};
}

std::optional<std::uint64_t> volume_sma_period_in(std::string_view text) {
  // The opener includes the first argument and its comma, so "sma(volume, 20)" leaves " 20" as the
  // list. A blank before that comma would not match.
  const auto call = next_call(text, "sma(volume,", 0);
  if (!call) return std::nullopt;
  return period_of(text::trim(call->inner));
}

std::optional<double> atr_multiplier_in(std::string_view text) {
  // The last star counts: "a * 2 + b * 1.5 atr" is cut to " 1.5 atr" and its first word, "1.5", is
  // read. A star at the very end leaves no words and gives nullopt.
  const std::size_t star = text.rfind('*');
  if (star == std::string_view::npos) return std::nullopt;
  const auto words = text::split_words(text.substr(star + 1));
  if (words.empty()) return std::nullopt;
  return text::parse_number(words.front());
}

std::optional<double> last_number(std::string_view text) {
  // Walk the runs from the end: the first one that reads is the last in text order.
  std::size_t end = text.size();
  while (end > 0) {
    while (end > 0 && !is_number_run_char(text[end - 1])) --end;
    std::size_t start = end;
    while (start > 0 && is_number_run_char(text[start - 1])) --start;
    // The skip loop above stops either on a run character or at position 0, so an empty run means
    // the text is used up.
    if (start == end) break;
    if (const auto value = text::parse_number(text.substr(start, end - start))) return value;
    // An unreadable run is passed over whole. In "30 - x" the walk meets "-" first and then goes
    // on to "30".
    end = start;
  }
  return std::nullopt;
}

}  // namespace tilvarscript_cuda_engine::cpu
