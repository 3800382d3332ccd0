// unwrap() on any bytes: the body itself, or a text of its JSON that holds a table, a row or a
// page, never longer than the body; whatever is not JSON comes back unchanged.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "report/parser.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "unwrap: %s\n", what);
    std::abort();
  }
}

bool mentionsMarkup(std::string_view text) {
  const std::string lower = tolvenar::lowerAscii(text);
  return lower.find("<table") != std::string::npos || lower.find("<tr") != std::string::npos ||
         lower.find("<html") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string html = tolvenar::parser::unwrap(body);
  if (html == body) return 0;
  const std::string_view trimmed = tolvenar::trimScript(body);
  check(trimmed.starts_with('{') || trimmed.starts_with('['), "a body that is no JSON changed");
  check(tolvenar::Json::accept(trimmed.begin(), trimmed.end()), "a text taken out of invalid JSON");
  check(mentionsMarkup(html), "a text without a table, a row or a page");
  check(html.size() <= body.size(), "a text longer than the body");
  return 0;
}
