// The table side of CSV files: the header row read into column names, the
// delimiter found from it (`,`, `;` or tab, whichever the header holds most
// of), and the rows read with a CSV library (quoted fields with "" inside them,
// CRLF line ends, blank lines skipped), handing on the fields of the columns a
// reader asks for. A UTF-8 byte-order mark before the header is set aside.
//
//   auto header = read_csv_header(text);              // {',', {"Date", "Close"}, ...}
//   read_csv_rows(text, *header, {0, 1}, on_row);     // on_row(line, {"2021-01-04", "99.5"})
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace tilvar {

// `text` without a leading UTF-8 byte-order mark.
std::string_view without_byte_order_mark(std::string_view text);

// The most columns one reading takes from a file.
inline constexpr std::size_t kMostCsvColumns = 24;

struct CsvHeader {
  char delimiter = ',';
  std::vector<std::string> names;  // as written, unquoted and trimmed of spaces
  std::uint64_t line = 1;          // the header's line in the file
  std::string text;                // the header row as written, for messages
};

// The header: the first line that is not blank. Fails when there is none or a
// quote in it is not closed.
[[nodiscard]] tl::expected<CsvHeader, std::string> read_csv_header(std::string_view text);

// One row: its line in the file and, for each asked-for column in the order
// asked, the field's text. Returning false stops the reading.
using CsvRow = std::function<bool(std::uint64_t line, std::span<const char* const> fields)>;

// Every row after the header. `columns` are indices into header.names, at most
// kMostCsvColumns, no two naming one column name. Fails, naming the line, on a
// row with more or fewer fields than the header or an unclosed quote.
[[nodiscard]] tl::expected<void, std::string> read_csv_rows(std::string_view text,
                                                            const CsvHeader& header,
                                                            std::span<const std::size_t> columns,
                                                            const CsvRow& row);

}  // namespace tilvar
