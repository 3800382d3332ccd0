#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tolvenar {

// Field order is part of every reply and stored file, hence the ordered flavour.
using Json = nlohmann::ordered_json;

// JSON text of a value; indent < 0 gives the compact form. Invalid UTF-8 in strings
// is replaced rather than thrown, so a stray byte never loses a whole reply or file.
std::string jsonText(const Json& value, int indent = -1);

}  // namespace tolvenar
