// What drawing a report gives: the picture's (or page's) text, and the members
// the command's answer reports about it. The front end writes the text to its
// file and answers with these members beside "ok" and "out".
#pragma once

#include <string>

#include "qjson/value.h"

namespace tilvar {

struct RenderedReport {
  std::string text;
  qjson::Object answer;
};

}  // namespace tilvar
