#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "http/server.hpp"
#include "util/json.hpp"

namespace tolvenar {

class Bridge;
struct ServiceState;

// What the tray API needs from the service around it.
struct TrayHost {
  ServiceState& state;
  Bridge& bridge;
  std::function<std::uint16_t()> port;
  std::function<bool()> busy;       // trayBusy
  std::function<bool()> connected;  // an editor account is logged in to the cloud
  std::function<void()> shutdown;  // runs after the quit reply has been handed over
  std::function<Json()> lastFinished;  // the work that ended last, or null
};

// The tray program's API under /tray/, protected by the token it generated for this start.
class TrayApi {
 public:
  // The token is valid only as exactly 64 lower-case hexadecimal characters; otherwise
  // every /tray/ request is refused for the life of the process.
  TrayApi(TrayHost host, std::optional<std::string> token);

  bool enabled() const { return enabled_; }
  static bool validToken(const std::optional<std::string>& token);

  // Never throws: a failing handler gives 400 with the cleaned message.
  http::Reply handle(const http::Request& request, const std::string& path);

 private:
  bool authorised(const http::Request& request) const;

  TrayHost host_;
  bool enabled_ = false;
  std::string token_;
};

}  // namespace tolvenar
