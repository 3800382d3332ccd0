/*
 * Reduces a captured browser request to its method, headers and key/value entries, then picks by
 * origin, method and query those worth trying as replay templates.
 */
#include "hiboutik/observed-request.hpp"

#include "util/url.hpp"
#include "util/text.hpp"

namespace tolvenar {

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The fragment goes first, so a "?" inside it is not taken for the query: "/a?x=1#b?c" gives
// "x=1".
std::string queryOf(const std::string& url) {
  const auto hash = url.find('#');
  const std::string bare = url.substr(0, hash);
  const auto mark = bare.find('?');
  return mark == std::string::npos ? std::string{} : bare.substr(mark + 1);
}

// Only the key is lowered, so `name` must be given in lower case; an absent header reads the same
// as an empty one.
std::string header(const Json& headers, const std::string& name) {
  if (!headers.is_object()) return {};
  for (const auto& [key, value] : headers.items()) {
    if (lowerAscii(key) == name && value.is_string()) return value.get<std::string>();
  }
  return {};
}

}  // namespace

RequestData readRequestData(const Json& request, const std::optional<std::string>& body) {
  RequestData data;
  data.method = request.is_object() ? lowerAscii(request.value("method", "")) : std::string{};
  for (auto& c : data.method) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  data.url = request.is_object() ? request.value("url", "") : std::string{};
  const Json headers = request.is_object() && request.contains("headers") ? request["headers"] : Json::object();
  data.ct = header(headers, "content-type");
  data.xRequestedWith = header(headers, "x-requested-with");
  data.csrf = header(headers, "x-csrf-token");
  const std::string ct = lowerAscii(data.ct);
  if (data.method == "GET") {
    data.entries = formEntries(queryOf(data.url));
  } else if (contains(ct, "json")) {
    // Parsing does not throw: a missing or malformed body leaves isJson false and no entries, and
    // asTemplate turns down a request without entries.
    const Json parsed = Json::parse(body.value_or(""), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
      data.isJson = true;
      for (const auto& [key, value] : parsed.items()) {
        if (auto text = scalarText(value)) data.entries.emplace_back(key, *text);
      }
    } else if (!parsed.is_discarded()) {
      data.isJson = true;  // valid JSON without members: read as JSON, no entries
    }
  } else if (ct.empty() || contains(ct, "x-www-form-urlencoded")) {
    data.entries = formEntries(body.value_or(""));
  }
  return data;
}

bool isCandidateRequest(const RequestData& data, const std::string& origin) {
  if (originOf(data.url) != origin) return false;
  if (data.method == "POST") return true;
  if (data.method != "GET") return false;
  // The path does not count, and words match anywhere in the query: "/stock?id=1" is refused,
  // "/x?update=1" passes through "date".
  const std::string query = lowerAscii(queryOf(data.url));
  return contains(query, "stock") || contains(query, "inventaire") || contains(query, "synthese") || contains(query, "date");
}

}  // namespace tolvenar
