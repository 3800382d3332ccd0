/*
 * Splits and normalises request targets, reduces addresses to comparable origins, and encodes and
 * decodes form text. Targets and origins are matched on a lower-case copy, whose byte positions
 * are those of the input because only A-Z change. The two encoders share one routine and differ in
 * the characters they keep and in how they write a space. On the way back, pairs are split first
 * and decoded afterwards, and a parameter lookup goes through that same splitting.
 */
#include "util/url.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "util/text.hpp"

namespace tolvenar {
namespace {

bool isSingleDot(std::string_view s) { return s == "." || lowerAscii(s) == "%2e"; }

bool isDoubleDot(std::string_view s) {
  const std::string l = lowerAscii(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

TargetParts parseTarget(std::string_view target) {
  std::string text(target);
  std::replace(text.begin(), text.end(), '\\', '/');
  // The fragment goes before the query is looked for, so a "?" after "#" does not start a query.
  if (const auto hash = text.find('#'); hash != std::string::npos) text.erase(hash);

  TargetParts parts;
  if (const auto q = text.find('?'); q != std::string::npos) {
    parts.query = text.substr(q + 1);
    text.erase(q);
  }

  const std::string l = lowerAscii(text);
  std::size_t start = 0;
  if (l.starts_with("http://") || l.starts_with("https://")) {
    start = text.find('/', l.find("//") + 2);
  } else if (l.starts_with("//")) {
    start = text.find('/', 2);
  }
  if (start == std::string::npos) text = "/";
  else text = text.substr(start);

  std::vector<std::string> segments;
  std::size_t pos = text.starts_with('/') ? 1 : 0;
  bool trailing = false;
  while (true) {
    const auto slash = text.find('/', pos);
    const std::string segment = text.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    const bool last = slash == std::string::npos;
    if (isDoubleDot(segment)) {
      // A ".." at the root has nothing to remove and is ignored, so the path cannot climb above
      // "/".
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves a directory: "/a/b/.." becomes "/a/", while in "/a/../b"
      // the later "b" clears the flag and gives "/b".
      trailing = true;
    } else if (isSingleDot(segment)) {
      trailing = true;
    } else {
      segments.push_back(segment);
      trailing = false;
    }
    if (last) break;
    pos = slash + 1;
  }
  for (const auto& segment : segments) parts.path += "/" + segment;
  if (trailing || parts.path.empty()) parts.path += "/";
  return parts;
}

std::optional<std::string> originOf(std::string_view address) {
  const std::string l = lowerAscii(address);
  std::string scheme;
  if (l.starts_with("https://")) scheme = "https";
  else if (l.starts_with("http://")) scheme = "http";
  else return std::nullopt;
  const std::size_t start = scheme.size() + 3;
  const std::size_t end = l.find_first_of("/?#\\", start);
  std::string authority = l.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.find('@') != std::string::npos) authority = authority.substr(authority.rfind('@') + 1);
  if (authority.empty()) return std::nullopt;
  std::string host = authority;
  std::string port;
  const auto colon = authority.rfind(':');
  // A "]" after the last colon means that the colon belongs to an IPv6 address: "[::1]" has no
  // port, "[::1]:4000" has port 4000.
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port.clear();
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

bool isOnOrigin(std::string_view address, std::string_view origin) {
  const auto own = originOf(address);
  return own && !origin.empty() && *own == origin;
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace {

std::string percentEncode(std::string_view text, std::string_view keep, bool plusForSpace) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The unsigned value keeps bytes from 0x80 up from being negative in the shift below; "é" in
    // UTF-8 gives "%C3%A9".
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || keep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else if (c == ' ' && plusForSpace) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(HEX[u >> 4]);
      out.push_back(HEX[u & 15]);
    }
  }
  return out;
}

}  // namespace

std::string formEncode(std::string_view text) { return percentEncode(text, "*-._", true); }

std::string uriComponent(std::string_view text) { return percentEncode(text, "-_.!~*'()", false); }

std::string formDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> formEntries(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> entries;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const auto pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // Decoding after the split keeps an escaped "&" or "=" as data: "a=1%262" is one pair with the
    // value "1&2". The first "=" separates, so "a=b=c" has the value "b=c".
    entries.emplace_back(formDecode(pair.substr(0, eq)),
                         eq == std::string_view::npos ? std::string{} : formDecode(pair.substr(eq + 1)));
  }
  return entries;
}

std::optional<std::string> queryParam(std::string_view query, std::string_view name) {
  for (auto& [key, value] : formEntries(query)) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

}  // namespace tolvenar
