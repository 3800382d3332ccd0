#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvenar {

// Lengths and cuts count UTF-16 code units, the unit the browser pages and the
// original limits were written in; invalid UTF-8 bytes count as one unit each.
std::size_t utf16Length(std::string_view utf8);

// The longest prefix of at most `units` UTF-16 units that ends on a character boundary.
std::string_view utf16Prefix(std::string_view utf8, std::size_t units);

// Error text for the user: U+0000 to U+001F become spaces, at most 400 characters.
std::string clean(std::string_view text);

// Exactly `length` characters, each one of 0-9 or a-f.
bool isLowerHex(std::string_view text, std::size_t length);

// Leading and trailing white space (space, tab, CR, LF, FF, VT) removed.
std::string_view trim(std::string_view text);

// Invalid UTF-8 bytes replaced by U+FFFD, as a text decoder reads them.
std::string toValidUtf8(std::string_view bytes);

// Equality whose duration depends on the lengths only, for secrets.
bool constantTimeEquals(std::string_view a, std::string_view b);

// trim() that also drops the byte-order mark and no-break spaces, as a text editor may add them.
std::string_view trimText(std::string_view text);

bool startsWith(std::string_view text, std::string_view prefix);

// A-Z as a-z; other bytes as they are.
std::string lowerAscii(std::string_view text);

}  // namespace tolvenar
