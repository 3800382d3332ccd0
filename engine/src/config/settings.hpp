#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvenar {

// Fixed for a deployment: compiled-in defaults, each overridable by its environment
// variable so that tests and the demo can point at the simulators.
struct DeploymentSettings {
  std::string portalOrigin;     // TOLVENAR_PORTAL_ORIGIN
  std::string portalAltOrigin;  // TOLVENAR_PORTAL_ALT_ORIGIN
  std::string hiboutikUrl;      // TOLVENAR_HIBOUTIK_URL, ends with "/"
  std::string supabaseUrl;      // TOLVENAR_SUPABASE_URL
  std::string supabaseKey;      // TOLVENAR_SUPABASE_KEY (publishable, public)

  // Throws UserError when an address is not HTTPS (plain HTTP only on loopback).
  static DeploymentSettings fromEnvironment();
};

// An origin or address the engine may talk to: https://host[:port]..., or http:// on a
// loopback host (127.x.x.x, localhost, [::1]).
bool isAcceptedAddress(const std::string& address);

// PORT: absent or empty gives 3784; a whole number from 0 to 65535 otherwise.
std::uint16_t readPort(const std::optional<std::string>& value);

}  // namespace tolvenar
