#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace tolvenar::connector {

// The work that ended last in the engine, as /tray/status gives it.
struct FinishedWork {
  std::string kind;  // "route", "collecte", "publication", "planification"
  std::string id;
  std::string phase;
  std::map<std::string, std::int64_t> counts;
  std::string message;
  std::string time;
};

// The decoded answer of a successful tray request; absent members stay empty.
struct Status {
  std::string code;
  std::string ticket;
  bool busy = false;
  bool connected = false;
  bool shutting = false;
  std::optional<FinishedWork> lastFinished;  // none until some work has ended since the engine started
};

// An error for the user, in French.
struct Failure {
  std::string text;
  int status = 0;  // the engine's status when it refused; 0 when the exchange itself failed
};

template <typename T>
using Result = std::variant<T, Failure>;

struct TrayEndpoint {
  std::uint16_t port = 3784;
  std::chrono::milliseconds limit{2500};  // the whole exchange
};

// One tray request on a connection of its own. An empty token means no engine runs:
// "Moteur non démarré", without any traffic.
Result<Status> request(const std::string& method, const std::string& path, const std::string& token,
                       const TrayEndpoint& endpoint = {});

// Asks a one-time ticket and opens the portal page with it through `launch` (the shell).
std::optional<Failure> openPortal(const std::string& token, const std::string& portalOrigin,
                                  const std::function<std::optional<Failure>(const std::string&)>& launch,
                                  const TrayEndpoint& endpoint = {});

}  // namespace tolvenar::connector
