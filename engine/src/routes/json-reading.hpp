#pragma once

// Reading requests and stored records of the routes layer.

#include <string>

#include "util/json.hpp"

namespace tolvenar {

// The member `key` of an object; null when absent or when `object` is not an object.
inline const Json& field(const Json& object, const char* key) {
  static const Json absent;
  if (!object.is_object()) return absent;
  const auto it = object.find(key);
  return it == object.end() ? absent : *it;
}

// A request value as text, the way identifiers typed as numbers or texts compare equal.
inline std::string asText(const Json& value) {
  return scalarText(value).value_or("");
}

}  // namespace tolvenar
