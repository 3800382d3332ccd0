/*
 * Measures, cuts, trims and cleans UTF-8 text held in plain strings. Where characters must be told
 * apart, sequenceSize counts a byte that starts no complete sequence as one of its own, so walks
 * keep moving and broken input is passed over rather than refused. The trims share trimBy and
 * differ only in the white-space function they give it. Results of type string_view are parts of
 * the caller's text, which must outlive them.
 */
#include "util/text.hpp"

namespace tolvenar {
namespace {

// Size in bytes of the UTF-8 sequence starting at `i`, 1 for an invalid byte.
std::size_t sequenceSize(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  // The lead's high bits give the size: 110 for two bytes, 1110 for three, 11110 for four.
  // Anything else, a stray continuation byte included, counts as one.
  std::size_t size = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (i + size > s.size()) return 1;
  for (std::size_t k = 1; k < size; ++k) {
    // Only the lead is given up, so the byte that broke the sequence is still read as the start of
    // its own character.
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return size;
}

// Byte length of a set's white-space character at `i`, 0 when there is none.
using SpaceWidth = std::size_t (*)(std::string_view text, std::size_t i);

std::size_t asciiSpaceAt(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  return c == ' ' || (c >= 0x09 && c <= 0x0D) ? 1 : 0;
}

// ASCII white space, the byte-order mark and the no-break space: what a text editor may add.
std::size_t editorSpaceAt(std::string_view s, std::size_t i) {
  if (const std::size_t n = asciiSpaceAt(s, i)) return n;
  // Near the end substr gives fewer bytes, and the comparison simply fails.
  if (s.substr(i, 3) == "\xEF\xBB\xBF") return 3;
  if (s.substr(i, 2) == "\xC2\xA0") return 2;
  return 0;
}

std::string_view trimBy(std::string_view s, SpaceWidth spaceAt) {
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t n = spaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = s.size();
  // Walk back to the start of each trailing character (continuation bytes are 10xxxxxx).
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
    // The white space must cover the whole trailing character: for a no-break space, C2 A0,
    // `begin` lands on C2 and both widths are 2.
    if (spaceAt(s, begin) != end - begin) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

}  // namespace

std::size_t utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t size = sequenceSize(utf8, i);
    // Four-byte characters lie past U+FFFF and take a surrogate pair in UTF-16.
    units += size == 4 ? 2 : 1;
    i += size;
  }
  return units;
}

std::string_view utf16Prefix(std::string_view utf8, std::size_t units) {
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t size = sequenceSize(utf8, i);
    const std::size_t cost = size == 4 ? 2 : 1;
    // Stops before a pair that would not fit whole: "a" and an emoji cut at 2 units give "a"
    // alone.
    if (used + cost > units) break;
    used += cost;
    i += size;
  }
  return utf8.substr(0, i);
}

std::string controlsAsSpaces(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return out;
}

// Cut first, at 400 UTF-16 units; spaces at either end stay.
std::string clean(std::string_view text) { return controlsAsSpaces(utf16Prefix(text, 400)); }

// Controls become spaces before the trim, which then removes them at the ends. The copy is made
// while the temporary string that trim looks into still lives.
std::string cleanLabel(std::string_view text) { return std::string(trim(controlsAsSpaces(text))); }

bool isLowerHex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) { return trimBy(text, asciiSpaceAt); }

std::size_t scriptSpaceAt(std::string_view s, std::size_t i) {
  // Past the end a byte reads as 0, which matches no white space, so a cut-off sequence gives 0
  // without a bounds test at each step.
  const auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned b0 = byte(0);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 < 0xC2) return 0;
  const unsigned b1 = byte(1);
  if (b0 == 0xC2) return b1 == 0xA0 ? 2 : 0;  // U+00A0
  const unsigned b2 = byte(2);
  if (b0 == 0xE1) return b1 == 0x9A && b2 == 0x80 ? 3 : 0;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80) {
    // U+2000 to U+200A, U+2028, U+2029, U+202F
    return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
  }
  if (b0 == 0xE2) return b1 == 0x81 && b2 == 0x9F ? 3 : 0;  // U+205F
  if (b0 == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;  // U+3000
  if (b0 == 0xEF) return b1 == 0xBB && b2 == 0xBF ? 3 : 0;  // U+FEFF
  return 0;
}

std::string_view trimScript(std::string_view text) { return trimBy(text, scriptSpaceAt); }

std::string collapseSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingSpace = false;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t space = scriptSpaceAt(text, i)) {
      // A run of white space is held back as one space, written only when text follows: at the
      // start `out` is still empty, and at the end nothing comes after. "  a \t b " gives "a b".
      pendingSpace = !out.empty();
      i += space;
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    // One byte at a time is enough: continuation bytes are below C2, so scriptSpaceAt finds no
    // match inside a character.
    out += text[i++];
  }
  return out;
}

// The high bits go in the lead byte, then six bits per continuation byte: U+00E9 gives C3 A9. The
// value is not checked, so the caller must pass a code point up to U+10FFFF that is no surrogate.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string toValidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t size = sequenceSize(bytes, i);
    // A size of 1 on a non-ASCII byte is how sequenceSize reports an invalid one; each such byte
    // gets its own U+FFFD.
    if (size == 1 && static_cast<unsigned char>(bytes[i]) >= 0x80) out += "\xEF\xBF\xBD";
    else out.append(bytes.substr(i, size));
    i += size;
  }
  return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with no early exit, so the number of steps does not tell where the
  // first one lies. Only a difference in length returns at once.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string_view trimText(std::string_view text) { return trimBy(text, editorSpaceAt); }

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr stops at the end of the text, so a text shorter than the prefix compares unequal; an
  // empty prefix always matches.
  return text.substr(0, prefix.size()) == prefix;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte characters fall outside A to Z, so UTF-8 stays whole and accented
    // capitals are left as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tolvenar
