#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvenar {

struct TargetParts {
  std::string path;   // always begins with "/", dot segments resolved
  std::string query;  // without "?", empty when absent
};

// Reads a request target the way a browser resolves it against http://127.0.0.1:port:
// absolute and scheme-relative forms lose their authority, "\" counts as "/", "." and ".."
// segments (also written %2e) are resolved, the fragment is dropped.
TargetParts parseTarget(std::string_view target);

// Origin of an absolute http(s) address: lower-case scheme and host, the port only when it
// is not the scheme's default. nullopt for anything else.
std::optional<std::string> originOf(std::string_view address);

// True when the address lies on `origin` (as originOf gives it): scheme, host and port compared
// whole, so that http://127.0.0.1:4000 is not taken for the origin of http://127.0.0.1:40001/.
bool isOnOrigin(std::string_view address, std::string_view origin);

// A value form-encoded as URLSearchParams writes it: a space is "+", only A-Z a-z 0-9 * - . _ stay.
std::string formEncode(std::string_view text);

// A value encoded as encodeURIComponent writes it: A-Z a-z 0-9 - _ . ! ~ * ' ( ) stay.
std::string uriComponent(std::string_view text);

// A form-encoded component decoded: "+" is a space, %XX a byte; a malformed escape stays as it is.
std::string formDecode(std::string_view text);

// The name and value pairs of a form-encoded body or query, in order, each form-decoded; empty
// pairs ("a&&b") are skipped and a pair without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> formEntries(std::string_view body);

// The first value of a query parameter (form-decoded), the way URLSearchParams.get reads it.
std::optional<std::string> queryParam(std::string_view query, std::string_view name);

}  // namespace tolvenar
