// quenrith-tilvar-grid-slice-v1: evaluates one slice document read on standard
// input and prints one line, the response on standard output (exit 0) or the
// fail-closed error document on standard error (exit 1).
#include <unistd.h>

#include <string>

#include "fd_io/fd_io.h"
#include "run.h"
#include "tilvar_core/documents/failure_document.h"

namespace {

int fail_closed(std::string_view message) {
  std::string document = tilvar::failure_document_text(message);
  document.push_back('\n');
  (void)fd_io::write_all(STDERR_FILENO, document);
  return 1;
}

}  // namespace

int main() {
  try {
    auto outcome = slice_worker::run();
    if (outcome) return 0;
    return fail_closed(outcome.error());
  } catch (...) {
    // An internal fault (memory exhausted, a broken invariant): still fail closed,
    // and if even the document cannot be built, exit without one.
    try {
      return fail_closed("internal fault");
    } catch (...) {
      return 1;
    }
  }
}
