#pragma once

#include <nlohmann/json.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace tolvenar {

// Largest magnitude a cloud amount or count may have (2^53 - 1), so that every reader of
// the rows, JavaScript ones included, sees the exact integer.
inline constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;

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

// A value as text the same way; "" when it has none.
std::string textOf(const Json& value);

// Each item of a list as text the same way; anything but a list gives none.
std::vector<std::string> textsOf(const Json& value);

// Members of outside or stored records, one reader per meaning. Each reads in place and gives
// its empty value when the member is absent, of another type, or `object` is no object.

// The member itself; null when absent.
const Json& member(const Json& object, std::string_view key);

// A member as text the way identifiers and form values compare (textOf).
std::string memberText(const Json& object, std::string_view key);

// A member that is a JSON string, as it is: a number is no text here (page scripts' answers,
// stored records).
std::optional<std::string> memberString(const Json& object, std::string_view key);

// A member that is a JSON integer; `fallback` otherwise.
std::int64_t memberInteger(const Json& object, std::string_view key, std::int64_t fallback = 0);

// A database row's count or amount, however the row gives it: an integer, a finite number within
// MAX_SAFE_INTEGER cut to its whole part, or decimal text; 0 otherwise.
std::int64_t memberLooseInteger(const Json& object, std::string_view key);

// A member that is exactly JSON true.
bool memberFlag(const Json& object, std::string_view key);

// A database row's flag: JSON true or the text "true".
bool memberLooseFlag(const Json& object, std::string_view key);

// A finite number as JavaScript writes it (12, 1.5, 1e+21, 1e-7).
std::string javascriptNumber(double value);

}  // namespace tolvenar
