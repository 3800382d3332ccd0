#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvenar {

// Lengths and cuts count UTF-16 code units, the unit the browser pages and the
// original limits were written in; invalid UTF-8 bytes count as one unit each.
std::size_t utf16Length(std::string_view utf8);

// The longest prefix of at most `units` UTF-16 units that ends on a character boundary.
std::string_view utf16Prefix(std::string_view utf8, std::size_t units);

// U+0000 to U+001F as spaces, the rest as it is.
std::string controlsAsSpaces(std::string_view text);

// Error text for the user: controls as spaces, at most 400 characters.
std::string clean(std::string_view text);

// A label or name a request carries: controls as spaces, spaces trimmed at both ends, no cut.
std::string cleanLabel(std::string_view text);

// Exactly `length` characters, each one of 0-9 or a-f.
bool isLowerHex(std::string_view text, std::size_t length);

// The trims differ only in what counts as white space; one walk serves them all.

// Leading and trailing ASCII white space (space, tab, CR, LF, FF, VT) removed: system and
// protocol texts.
std::string_view trim(std::string_view text);

// Byte length of the white-space character at `i` as JavaScript's `\s` knows it (ASCII white
// space, the no-break spaces, U+1680, U+2000 to U+200A, U+2028, U+2029, U+205F, U+3000, the
// byte-order mark), 0 when there is none. Only whole, valid sequences count.
std::size_t scriptSpaceAt(std::string_view text, std::size_t i);

// The text of a web page without leading and trailing white space, as String.prototype.trim()
// gives it.
std::string_view trimScript(std::string_view text);

// Every run of JavaScript white space as one space, the ends trimmed.
std::string collapseSpaces(std::string_view text);

// The UTF-8 bytes of a code point (up to U+1FFFFF, surrogates as they are).
void appendUtf8(std::string& out, std::uint32_t codePoint);

// Invalid UTF-8 bytes replaced by U+FFFD, as a text decoder reads them.
std::string toValidUtf8(std::string_view bytes);

// Equality whose duration depends on the lengths only, for secrets.
bool constantTimeEquals(std::string_view a, std::string_view b);

// trim() that also drops the byte-order mark and no-break spaces, as a text editor may add them.
std::string_view trimText(std::string_view text);

bool startsWith(std::string_view text, std::string_view prefix);

// A-Z as a-z; other bytes as they are.
std::string lowerAscii(std::string_view text);
inline char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace tolvenar
