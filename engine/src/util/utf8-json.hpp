#pragma once

#include <string_view>

#include "util/json.hpp"

namespace tolvenar {

// The JSON value of a text known to be valid UTF-8 (a WebSocket text message, which the
// socket checks): the same value as Json::parse gives, built much faster when the text carries
// long strings, as Chrome's answers with a page's HTML do. Throws std::invalid_argument when
// the text is not one JSON value, or nests deeper than 512 levels.
Json parseUtf8Json(std::string_view text);

// What Json::parse(text, nullptr, false) gives (a discarded value for a text that is no JSON),
// through the fast reading when the text is valid UTF-8, as the answers' bodies are.
Json parseJsonOrDiscarded(std::string_view text);

}  // namespace tolvenar
