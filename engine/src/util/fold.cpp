#include "util/fold.hpp"

#include <cstdint>
#include <utility>

#include "platform/platform.hpp"
#include "util/text.hpp"

namespace tolvenar {
namespace {

// A combining mark U+0300 to U+036F at `i` (CC 80 to CD AF in UTF-8).
bool markAt(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size()) return false;
  const auto b0 = static_cast<unsigned char>(s[i]);
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  return (b0 == 0xCC && b1 >= 0x80 && b1 <= 0xBF) || (b0 == 0xCD && b1 >= 0x80 && b1 <= 0xAF);
}

// The marks dropped from text already decomposed.
std::string withoutMarks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (markAt(s, i)) {
      i += 2;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// The whole fold done here for the characters of French texts, without the platform's NFD,
// which is slow on Windows: the Latin-1 letters lose their accent, the marks go, and the other
// characters of Latin-1, General Punctuation (less U+2000 and U+2001, which decompose) and the
// euro sign stay. False when the text holds anything else, for the platform's NFD.
bool foldLatin(std::string_view s, std::string& out) {
  // U+00C0 to U+00FF without their marks; 0 where nothing decomposes.
  static constexpr char BASE[65] = "AAAAAA\0CEEEEIIII\0NOOOOO\0\0UUUUY\0\0aaaaaa\0ceeeeiiii\0nooooo\0\0uuuuy\0y";
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const auto b1 = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0u;
    const auto b2 = i + 2 < s.size() ? static_cast<unsigned char>(s[i + 2]) : 0u;
    if (b0 < 0x80) {
      out += s[i++];
    } else if (b0 == 0xC2 && b1 >= 0x80 && b1 <= 0xBF) {
      out.append(s.substr(i, 2));
      i += 2;
    } else if (b0 == 0xC3 && b1 >= 0x80 && b1 <= 0xBF) {
      const char base = BASE[b1 - 0x80];
      if (base) out += base;
      else out.append(s.substr(i, 2));
      i += 2;
    } else if (markAt(s, i)) {
      i += 2;
    } else if (b0 == 0xE2 && ((b1 == 0x80 && b2 >= 0x82) || b1 == 0x81) && b2 >= 0x80 && b2 <= 0xBF) {
      out.append(s.substr(i, 3));
      i += 3;
    } else if (b0 == 0xE2 && b1 == 0x82 && b2 == 0xAC) {
      out.append(s.substr(i, 3));
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// The code point at `i` and its length; a byte that starts no sequence stands for itself.
std::pair<std::uint32_t, std::size_t> decode(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  std::size_t size = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (size == 0 || i + size > text.size()) return {c, 1};
  std::uint32_t cp = size == 1 ? c : size == 2 ? (c & 0x1F) : size == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < size; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {c, 1};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  return {cp, size};
}

std::uint32_t lower(std::uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;  // Æ, Ø, Þ…
  if (cp >= 0x100 && cp <= 0x17F && cp % 2 == 0 && cp != 0x130 && cp != 0x138) return cp + 1;  // Œ, Ł…
  return cp;
}

bool isWordByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string withoutAccents(std::string_view text) {
  std::string folded;
  if (foldLatin(text, folded)) return folded;
  return withoutMarks(platform::nfd(text));
}

std::string lowerLatin(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, size] = decode(text, i);
    i += size;
    appendUtf8(out, lower(cp));
  }
  return out;
}

std::string asciiWords(std::string_view text) {
  std::string out;
  bool pendingSpace = false;
  for (char c : text) {
    if (isWordByte(c)) {
      if (pendingSpace && !out.empty()) out += ' ';
      pendingSpace = false;
      out += c;
    } else {
      pendingSpace = true;
    }
  }
  return out;
}

}  // namespace tolvenar
