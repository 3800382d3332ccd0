#pragma once

#include <string>
#include <string_view>

namespace tolvenar {

struct TargetParts {
  std::string path;   // always begins with "/", dot segments resolved
  std::string query;  // without "?", empty when absent
};

// Reads a request target the way a browser resolves it against http://127.0.0.1:port:
// absolute and scheme-relative forms lose their authority, "\" counts as "/", "." and ".."
// segments (also written %2e) are resolved, the fragment is dropped.
TargetParts parseTarget(std::string_view target);

}  // namespace tolvenar
