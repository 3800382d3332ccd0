// What both HTTPS clients share: reading the address, the texts of transport failures.

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/https.hpp"

namespace tolvenar::platform {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Expects a lower-cased host without IPv6 brackets. It compares text and resolves nothing, so a
// name such as "127.example.com" is turned down at its second part.
bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted decimal, four parts.
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  std::size_t start = 0;
  while (start <= host.size()) {
    const std::size_t end = std::min(host.find('.', start), host.size());
    const std::string_view part(host.data() + start, end - start);
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first non-digit, so comparing ptr with the end rejects parts such as
    // "1a".
    if (part.empty() || part.size() > 3 || ec != std::errc() || ptr != part.data() + part.size() || value > 255) {
      return false;
    }
    ++parts;
    start = end + 1;
  }
  return parts == 4;
}

[[noreturn]] void refuse(std::string_view url) {
  (void)url;  // never echoed: an address may carry a key
  throw TransportError(TransportError::Kind::Address,
                       "Adresse de service refusée : seules les adresses https:// sont acceptées (http:// uniquement "
                       "vers cet ordinateur).");
}

}  // namespace

// The code goes between the text and the advice: Resolve for host "h" with code "5" gives "Serveur
// h introuvable (code 5) : vérifie la connexion Internet."
std::string transportMessage(TransportError::Kind kind, std::string_view host, std::string_view code) {
  const std::string h(host);
  std::string text;
  std::string advice;
  switch (kind) {
    case TransportError::Kind::Address:
      text = "Adresse de service refusée";
      break;
    case TransportError::Kind::Resolve:
      text = "Serveur " + h + " introuvable";
      advice = " : vérifie la connexion Internet";
      break;
    case TransportError::Kind::Connect:
      text = "Connexion impossible au serveur " + h;
      advice = " : vérifie la connexion Internet";
      break;
    case TransportError::Kind::Certificate:
      text = "Connexion sécurisée refusée avec " + h;
      advice = " : certificat non reconnu";
      break;
    case TransportError::Kind::Timeout:
      text = "Pas de réponse de " + h + " dans le délai imparti";
      break;
    case TransportError::Kind::Interrupted:
      text = "Connexion interrompue avec " + h + " avant la fin de la réponse";
      break;
    case TransportError::Kind::TooLarge:
      text = "Réponse trop volumineuse de " + h;
      break;
  }
  if (!code.empty()) text += " (code " + std::string(code) + ")";
  return text + advice + ".";
}

HttpsTarget parseHttpsUrl(std::string_view url) {
  for (const char c : url) {
    // Without the unsigned cast, bytes from 0x80 up could read as negative and be refused as
    // control characters. Spaces and line breaks must go because the target ends up in the HTTP
    // request line.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) refuse(url);
  }
  HttpsTarget out;
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) refuse(url);
  const std::string scheme = lower(url.substr(0, schemeEnd));
  if (scheme == "https") {
    out.secure = true;
    out.port = 443;
  } else if (scheme == "http") {
    out.secure = false;
    out.port = 80;
  } else {
    refuse(url);
  }
  std::string_view rest = url.substr(schemeEnd + 3);
  // The authority ends at the first '/', '?' or '#', so an '@' later in the path or query is
  // accepted.
  const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authorityEnd);
  rest.remove_prefix(authorityEnd);
  if (authority.empty() || authority.find('@') != std::string_view::npos) refuse(url);

  std::string_view hostPart = authority;
  std::string_view portPart;
  // A bracketed IPv6 host contains colons itself, so its port is looked for after the ']'.
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) refuse(url);
    hostPart = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') refuse(url);
      portPart = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      hostPart = authority.substr(0, colon);
      portPart = authority.substr(colon + 1);
    }
  }
  if (hostPart.empty()) refuse(url);
  out.host = lower(hostPart);
  if (!portPart.empty()) {
    unsigned port = 0;
    const auto [ptr, ec] = std::from_chars(portPart.data(), portPart.data() + portPart.size(), port);
    if (ec != std::errc() || ptr != portPart.data() + portPart.size() || port == 0 || port > 65535) refuse(url);
    out.port = static_cast<std::uint16_t>(port);
  }
  // Checked after the host is final, so plain HTTP gets through for loopback hosts alone.
  if (!out.secure && !isLoopbackHost(out.host)) refuse(url);

  // A fragment is not sent to a server. What remains gets a leading slash when it lacks one:
  // "?q=1" becomes "/?q=1", and an empty rest becomes "/".
  const std::size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  out.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  return out;
}

void checkHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  static constexpr std::string_view TOKEN_MARKS = "!#$%&'*+-.^_`|~";
  for (const auto& [name, value] : headers) {
    const bool nameOk = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || TOKEN_MARKS.find(c) != std::string_view::npos;
    });
    // The explicit length 3 keeps the NUL in the searched set; a plain literal would end before
    // it.
    const bool valueOk = value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
    if (!nameOk || !valueOk) {
      throw TransportError(TransportError::Kind::Address, "Requête refusée : en-tête HTTP invalide.");
    }
  }
}

std::string sha256Hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  const auto digest = sha256(bytes);
  std::string out;
  out.reserve(64);
  for (const unsigned char b : digest) {
    // High half first: 0xAF gives 'a' (10), then 'f' (15).
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 15]);
  }
  return out;
}

}  // namespace tolvenar::platform
