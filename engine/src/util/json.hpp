#pragma once

#include <nlohmann/json.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvenar {

// Field order is part of every reply and stored file, hence the ordered flavour.
using Json = nlohmann::ordered_json;

// JSON text of a value; indent < 0 gives the compact form. Invalid UTF-8 in strings
// is replaced rather than thrown, so a stray byte never loses a whole reply or file.
std::string jsonText(const Json& value, int indent = -1);

// Whether no array or object of the JSON text lies deeper than `limit` levels; brackets inside
// strings do not count. Invalid JSON may pass: the parser refuses it. Checked before parsing
// outside input, because copying or writing out a value recurses once per level.
bool nestingWithin(std::string_view text, std::size_t limit);

// A request value as the text the pages mean, as JavaScript's String() writes a scalar:
// identifiers and form values may come as numbers or texts and compare as texts. Null, arrays
// and objects have no text.
std::optional<std::string> scalarText(const Json& value);

// A finite number as JavaScript writes it (12, 1.5, 1e+21, 1e-7).
std::string javascriptNumber(double value);

}  // namespace tolvenar
