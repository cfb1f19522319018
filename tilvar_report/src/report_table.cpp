#include "tilvar_report/report_table.h"

#include <cmath>

#include "tilvar_report/report_markup.h"

namespace tilvar {

using qjson::Value;

const std::string_view kSortScript = R"JS(
document.querySelectorAll('table.sortable th').forEach(function (th, column) {
  th.addEventListener('click', function () {
    var table = th.closest('table'), body = table.tBodies[0];
    // Numbers sort from the highest first, so one click on the score puts the
    // best candidate on top; a second click turns the order.
    var numeric = th.dataset.type === 'number';
    var current = th.getAttribute('aria-sort');
    var ascending = numeric ? current === 'descending' : current !== 'ascending';
    table.querySelectorAll('th').forEach(function (h) { h.removeAttribute('aria-sort'); });
    th.setAttribute('aria-sort', ascending ? 'ascending' : 'descending');
    var rows = Array.prototype.slice.call(body.rows);
    rows.sort(function (a, b) {
      var x = a.cells[column].dataset.value, y = b.cells[column].dataset.value;
      if (numeric) {
        var p = x === '' ? NaN : parseFloat(x), q = y === '' ? NaN : parseFloat(y);
        if (isNaN(p) || isNaN(q)) return isNaN(p) - isNaN(q);
        return ascending ? p - q : q - p;
      }
      return ascending ? x.localeCompare(y) : y.localeCompare(x);
    });
    rows.forEach(function (row) { body.appendChild(row); });
  });
});
)JS";

// The cell shows the value as a person reads it and keeps the exact value for
// sorting, and as its title when it is not a whole number.
std::string html_cell(const Value& value) {
  const std::string exact = exact_number(value);
  const std::string shown =
      value.kind() == qjson::Kind::Float ? display_number(value.as_float()) : exact;
  std::string cell =
      "<td data-value=\"" + (value.is_null() ? std::string() : escape_xml(exact)) + "\"";
  if (value.kind() == qjson::Kind::Float && value.as_float() != std::trunc(value.as_float())) {
    cell += " title=\"" + escape_xml(exact) + "\"";
  }
  return cell + ">" + escape_xml(shown) + "</td>";
}

}  // namespace tilvar
