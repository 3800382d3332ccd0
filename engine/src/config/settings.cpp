/*
 * Builds the deployment's addresses and key from environment variables over compiled-in defaults,
 * and parses the port. fromEnvironment reads the values first, then passes the four addresses
 * through require, which relies on isAcceptedAddress and its host parsing; the key is not checked.
 * A bad value throws UserError, so no partly valid settings are returned.
 */
#include "config/settings.hpp"

#include <charconv>

#include "deployment-defaults.hpp"
#include "platform/platform.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

namespace tolvenar {
namespace {

std::string setting(const char* name, const char* fallback) {
  auto value = platform::getEnv(name);
  return value && !value->empty() ? *value : std::string(fallback);
}

// The digits-only test keeps out names that merely start like the loopback range, such as
// 127.example.com, and the three dots rule out short forms such as 127.1.
bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!startsWith(host, "127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

std::string hostOf(std::string_view rest) {
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return {};
  if (startsWith(authority, "[")) {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? std::string() : std::string(authority.substr(0, close + 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

void require(const std::string& name, const std::string& value, bool trailingSlash) {
  if (!isAcceptedAddress(value) || (trailingSlash && !value.ends_with("/"))) {
    throw UserError("Réglage " + name + " invalide : " + value +
                    (trailingSlash ? " (adresse HTTPS terminée par « / » attendue)" : " (adresse HTTPS attendue)"));
  }
}

}  // namespace

bool isAcceptedAddress(const std::string& address) {
  if (startsWith(address, "https://")) return !hostOf(std::string_view(address).substr(8)).empty();
  if (startsWith(address, "http://")) return isLoopbackHost(hostOf(std::string_view(address).substr(7)));
  return false;
}

DeploymentSettings DeploymentSettings::fromEnvironment() {
  // Positional initialisation: the order must match the field order in DeploymentSettings, or
  // strings land in the wrong fields without a compile error.
  DeploymentSettings s{
      setting("TOLVENAR_PORTAL_ORIGIN", TOLVENAR_DEFAULT_PORTAL_ORIGIN),
      setting("TOLVENAR_PORTAL_ALT_ORIGIN", TOLVENAR_DEFAULT_PORTAL_ALT_ORIGIN),
      setting("TOLVENAR_HIBOUTIK_URL", TOLVENAR_DEFAULT_HIBOUTIK_URL),
      setting("TOLVENAR_SUPABASE_URL", TOLVENAR_DEFAULT_SUPABASE_URL),
      setting("TOLVENAR_SUPABASE_KEY", TOLVENAR_DEFAULT_SUPABASE_KEY),
  };
  require("TOLVENAR_PORTAL_ORIGIN", s.portalOrigin, false);
  require("TOLVENAR_PORTAL_ALT_ORIGIN", s.portalAltOrigin, false);
  require("TOLVENAR_HIBOUTIK_URL", s.hiboutikUrl, true);
  require("TOLVENAR_SUPABASE_URL", s.supabaseUrl, false);
  return s;
}

std::uint16_t readPort(const std::optional<std::string>& value) {
  if (!value || value->empty()) return 3784;
  unsigned number = 0;
  const auto* end = value->data() + value->size();
  const auto [ptr, ec] = std::from_chars(value->data(), end, number);
  // from_chars stops at the first non-digit, so 80a leaves ptr before end and is refused; 70000
  // parses but exceeds the range.
  if (ec != std::errc() || ptr != end || number > 65535) {
    throw UserError("PORT invalide : " + *value + " (nombre de 0 à 65535 attendu)");
  }
  return static_cast<std::uint16_t>(number);
}

}  // namespace tolvenar
