#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/server.hpp"

namespace tolvenar {

namespace fs = std::filesystem;

// What the bridge decided about a request under /bridge/.
struct BridgeOutcome {
  enum class Kind { Refusal, Preflight, Accepted };
  Kind kind = Kind::Refusal;
  int status = 0;      // refusal
  std::string error;   // refusal
  std::string target;  // accepted: the path without its /bridge prefix
};

// The hosted portal's way in: a private pairing code, one-time tickets that deliver it,
// and the cross-origin check of every /bridge/ request.
class Bridge {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::size_t MAX_TICKETS = 8;
  static constexpr std::chrono::milliseconds TICKET_LIFETIME{120000};

  // createBridge: the code comes from `file` when given (created when absent, 0600 in a
  // 0700 folder), else it is new and lives in memory only. Throws UserError
  // "Fichier de liaison endommagé." when the file holds anything but a valid code.
  static Bridge create(std::uint16_t port, std::vector<std::string> origins, std::optional<fs::path> file,
                       Clock clock = {});

  const std::string& code() const { return code_; }
  const std::string& ORIGIN() const { return ORIGINS_.front(); }
  const std::vector<std::string>& ORIGINS() const { return ORIGINS_; }

  std::string issueTicket();
  // Writes the new code to the file first; only then does it become current and every
  // ticket is dropped. A write failure is thrown and changes nothing.
  std::string rotate();

  BridgeOutcome check(const http::Request& request, http::Reply& reply, const std::string& path,
                      bool editorConnected);

  void setPort(std::uint16_t port) { port_ = port; }

 private:
  struct Ticket {
    std::string value;
    std::chrono::steady_clock::time_point expiry;
  };

  bool useTicket(const std::optional<std::string>& value);
  bool codeMatches(const std::optional<std::string>& value) const;

  std::uint16_t port_ = 0;
  std::vector<std::string> ORIGINS_;
  std::optional<fs::path> file_;
  std::string code_;
  std::deque<Ticket> tickets_;  // oldest first
  Clock clock_;
};

bool isPairingCode(std::string_view text);

}  // namespace tolvenar
