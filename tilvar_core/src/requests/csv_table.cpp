#include "tilvar_core/requests/csv_table.h"

// The reader is synchronous: the text is in memory already, and a reading
// thread would only add a second owner of it.
#define CSV_IO_NO_THREAD
// The library copies file names into fixed buffers, which g++ warns of where
// its code is inlined; the names it copies are this file's own.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-truncation"
#endif
#include <libfccp/csv.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <array>
#include <utility>

namespace tilvar {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A column name no header field can equal: fields never hold a line feed.
const std::string kNoColumn = "\n";

template <char Delimiter>
using Reader =
    io::CSVReader<kMostCsvColumns, io::trim_chars<' '>, io::double_quote_escape<Delimiter, '"'>,
                  io::throw_on_overflow, io::empty_line_comment>;

bool is_blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

// One header field as the reader reads fields: spaces trimmed, then one pair of
// enclosing quotes removed and "" made ".
std::string header_field(std::string_view field) {
  while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
  while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
  if (field.size() < 2 || field.front() != '"' || field.back() != '"') return std::string(field);
  field = field.substr(1, field.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '"' && i + 1 < field.size() && field[i + 1] == '"') ++i;
    out.push_back(field[i]);
  }
  return out;
}

// The fields of `line` split at `delimiter` outside quotes; false when a quote
// is not closed.
bool split_header(std::string_view line, char delimiter, std::vector<std::string>& names) {
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i < line.size() && line[i] == '"') {
      quoted = !quoted;
      continue;
    }
    if (quoted && i < line.size()) continue;
    if (i == line.size() || line[i] == delimiter) {
      names.push_back(header_field(line.substr(start, i - start)));
      start = i + 1;
    }
  }
  return !quoted;
}

// The delimiter the header holds most of, outside quotes; `,` when it holds none.
char header_delimiter(std::string_view line) {
  std::array<std::size_t, 3> counts{};
  constexpr std::array<char, 3> kDelimiters = {',', ';', '\t'};
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    for (std::size_t d = 0; d < kDelimiters.size(); ++d) counts[d] += c == kDelimiters[d] ? 1 : 0;
  }
  std::size_t best = 0;
  for (std::size_t d = 1; d < kDelimiters.size(); ++d) {
    if (counts[d] > counts[best]) best = d;
  }
  return kDelimiters[best];
}

std::string on_line(unsigned line) { return "line " + std::to_string(line) + ": "; }

template <char Delimiter, std::size_t... Slot>
tl::expected<void, std::string> read_rows_with(
    std::string_view text, const std::array<std::string, kMostCsvColumns>& names, std::size_t asked,
    const CsvRow& row, std::index_sequence<Slot...>) {
  // The library reports faults by exceptions; they end here, as messages.
  try {
    Reader<Delimiter> reader("csv", text.data(), text.data() + text.size());
    reader.read_header(io::ignore_extra_column | io::ignore_missing_column, names[Slot]...);
    // The header was split here as the library splits it; should the two ever
    // disagree, no row is read with a column missing.
    for (std::size_t i = 0; i < asked; ++i) {
      if (!reader.has_column(names[i])) {
        return tl::unexpected("the header's column \"" + names[i] + "\" cannot be read as CSV");
      }
    }
    std::array<char*, kMostCsvColumns> fields{};
    for (;;) {
      fields.fill(nullptr);
      if (!reader.read_row(fields[Slot]...)) return {};
      if (!row(reader.get_file_line(), std::span<const char* const>(fields.data(), asked))) {
        return {};
      }
    }
  } catch (const io::error::too_few_columns& fault) {
    return tl::unexpected(on_line(static_cast<unsigned>(fault.file_line)) +
                          "the row has fewer fields than the header");
  } catch (const io::error::too_many_columns& fault) {
    return tl::unexpected(on_line(static_cast<unsigned>(fault.file_line)) +
                          "the row has more fields than the header");
  } catch (const io::error::escaped_string_not_closed& fault) {
    return tl::unexpected(on_line(static_cast<unsigned>(fault.file_line)) +
                          "a quoted field is not closed on its line");
  } catch (const io::error::line_length_limit_exceeded& fault) {
    return tl::unexpected(on_line(static_cast<unsigned>(fault.file_line)) +
                          "the line is longer than 16 MiB");
  } catch (const io::error::duplicated_column_in_header& fault) {
    return tl::unexpected(std::string("column ") + fault.column_name +
                          " appears twice in the header");
  } catch (const std::exception& fault) {
    return tl::unexpected(std::string("cannot be read as CSV: ") + fault.what());
  }
}

}  // namespace

std::string_view without_byte_order_mark(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

tl::expected<CsvHeader, std::string> read_csv_header(std::string_view text) {
  text = without_byte_order_mark(text);
  CsvHeader header;
  for (;;) {
    if (text.empty()) return tl::unexpected(std::string("has no header row (and no rows)"));
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!is_blank(line)) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      header.text = std::string(line);
      break;
    }
    if (end == std::string_view::npos) return tl::unexpected(std::string("has no header row"));
    text.remove_prefix(end + 1);
    ++header.line;
  }
  header.delimiter = header_delimiter(header.text);
  if (!split_header(header.text, header.delimiter, header.names)) {
    return tl::unexpected(on_line(static_cast<unsigned>(header.line)) +
                          "a quoted name in the header is not closed");
  }
  return header;
}

tl::expected<void, std::string> read_csv_rows(std::string_view text, const CsvHeader& header,
                                              std::span<const std::size_t> columns,
                                              const CsvRow& row) {
  if (columns.size() > kMostCsvColumns) {
    return tl::unexpected("at most " + std::to_string(kMostCsvColumns) +
                          " columns are read from one file");
  }
  std::array<std::string, kMostCsvColumns> names;
  names.fill(kNoColumn);
  for (std::size_t i = 0; i < columns.size(); ++i) names[i] = header.names.at(columns[i]);
  text = without_byte_order_mark(text);
  // The library ends a field at a NUL byte, so a file holding one would not
  // read as written.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + nul, '\n'));
    return tl::unexpected(on_line(static_cast<unsigned>(line)) + "holds a NUL byte");
  }
  constexpr auto slots = std::make_index_sequence<kMostCsvColumns>();
  switch (header.delimiter) {
    case ';':
      return read_rows_with<';'>(text, names, columns.size(), row, slots);
    case '\t':
      return read_rows_with<'\t'>(text, names, columns.size(), row, slots);
    default:
      return read_rows_with<','>(text, names, columns.size(), row, slots);
  }
}

}  // namespace tilvar
