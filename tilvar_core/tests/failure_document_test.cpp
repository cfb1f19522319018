#include "tilvar_core/documents/failure_document.h"

#include <gtest/gtest.h>

#include <string>

#include "qjson/reader.h"

namespace tilvar {
namespace {

constexpr std::string_view kEmptyInputDocument =
    R"({"effects":{"createsRun":false,"externalActions":false,"opensHoldout":false,)"
    R"("publishes":false,"writesLedger":false},"error":{"code":"tilvar_grid_slice_failed_closed",)"
    R"("message":"slice input is empty or exceeds its bound"},"ok":false,)"
    R"("schema":"quenrith.tilvar_grid_slice_cli_response.v1"})";

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(FailureDocument, IsTheCompactCanonicalEnvelope) {
  EXPECT_EQ(failure_document_text("slice input is empty or exceeds its bound"),
            kEmptyInputDocument);
}

TEST(FailureDocument, EscapesQuotesAndControlCharactersOnOneLine) {
  const std::string text = failure_document_text("bad \"key\"\n\ttab\x01 end");
  EXPECT_NE(text.find(R"("message":"bad \"key\"\n\ttab\u0001 end")"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(FailureDocument, CutsLongMessagesToFiveHundredCharacters) {
  const std::string message = repeated("a", 499) + "\xE2\x82\xAC" + "tail";  // 500th is U+20AC
  auto document = qjson::read(failure_document_text(message));
  ASSERT_TRUE(document) << document.error();
  auto kept = qjson::string_at(*document, "/error/message");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, repeated("a", 499) + "\xE2\x82\xAC");
}

TEST(CutToCharacters, CountsScalarValuesNotBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"shorter text is kept whole", "short", 500, "short"},
      {"exact length is kept whole", repeated("x", 500), 500, repeated("x", 500)},
      {"two-byte characters", repeated("\xC3\xA9", 501), 500, repeated("\xC3\xA9", 500)},
      {"four-byte character at the limit",
       "ab\xF0\x9F\x98\x80"
       "c",
       3, "ab\xF0\x9F\x98\x80"},
      {"stray bytes become one replacement each",
       "a\xFF\x80"
       "b",
       3, "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated sequence is not split further", "a\xE2\x82", 5, "a\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cut_to_characters(c.text, c.limit), c.expected) << c.name;
    EXPECT_TRUE(qjson::is_valid_utf8(cut_to_characters(c.text, c.limit))) << c.name;
  }
}

}  // namespace
}  // namespace tilvar
