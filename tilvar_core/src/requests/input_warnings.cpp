#include "tilvar_core/requests/input_warnings.h"

#include <utility>

namespace tilvar {

namespace {

InputWarningSink& sink() {
  static InputWarningSink installed;
  return installed;
}

}  // namespace

void set_input_warning_sink(InputWarningSink sink_to_use) { sink() = std::move(sink_to_use); }

void warn_about_input(std::string_view line) {
  if (sink()) sink()(line);
}

}  // namespace tilvar
