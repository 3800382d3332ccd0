#pragma once

// A simulated Supabase project: the token endpoint (password and refresh grants), the
// `zqt_vl_` tables behind a PostgREST-like interface with the editor's row rules, the FIFO
// publication function, a request log and injected faults under /__sim/. Runs on the caller's
// event loop so that tests can drive it in-process.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace boost::asio {
class io_context;
}

namespace tolvenar::http {
class Server;
}

namespace tolvenar::cloudsim {

struct Account {
  std::string email;
  std::string password;
  // The account's membership rows, as zqt_vl_members shows them: one "editor" row makes an
  // editor; none or two rows are accounts the engine must refuse.
  std::vector<std::string> roles{"editor"};
};

// How the token replies state the session's end.
enum class Expiry { In, At, Both, None };

struct Options {
  std::string apiKey = "sb_publishable_simulation";
  int tokenSeconds = 3600;  // life of an access token, on the project's clock
  // The project's clock minus the real time: its Date header, the tokens' expiry and the
  // expires_at it states all follow it, as a server whose clock differs from the PC's.
  std::int64_t clockOffsetSeconds = 0;
  Expiry expiry = Expiry::In;
  std::size_t archiveCap = 0;  // > 0: more archived files than this are refused
};

// What the next `count` requests whose path starts with `path` meet.
struct Fault {
  std::string path;  // e.g. "/rest/v1/zqt_vl_sales", "/auth/v1/token"
  int count = 1;
  // "status": answer `status` with `message`; "body": answer `status` with `message` as the whole
  // body, as it stands; "delay": answer normally after `ms`; "silent": no
  // answer for `ms`, then the connection closes; "close": the connection closes at once;
  // "bad-ack": the FIFO function answers counts that do not add up; "archive-cap": the archive
  // insert is refused with the cap's message.
  std::string kind = "status";
  int status = 500;
  std::string message = "Erreur interne simulée";
  int ms = 0;
  bool after = false;  // delay, silent and close: the change is applied first
};

struct LogEntry {
  std::string method;
  std::string target;
  std::string prefer;
  std::string account;  // e-mail of the bearer token's account, or empty
  int status = 0;       // 0 when no answer was sent
};

constexpr const char* ARCHIVE_CAP_MESSAGE = "Limite préventive archives Tolvenar : trop de fichiers archivés";

class CloudSim {
 public:
  CloudSim(boost::asio::io_context& io, Options options = {});
  ~CloudSim();
  CloudSim(const CloudSim&) = delete;
  CloudSim& operator=(const CloudSim&) = delete;

  void listen(std::uint16_t port = 0, const std::string& address = "127.0.0.1");
  std::uint16_t port() const;
  std::string baseUrl() const;  // "http://127.0.0.1:PORT", no trailing slash

  Options& options();
  void addAccount(Account account);
  // Replaces the rows of a table (name without the prefix: "stores", "sales"…).
  void seed(const std::string& table, const Json& rows);
  Json rows(const std::string& table) const;
  void addFault(Fault fault);
  const std::deque<LogEntry>& log() const;
  void clearLog();
  // Every access token issued so far is expired.
  void expireTokens();

  // Demo data: the simulated back office's stores with segments, one custom group, an editor.
  void seedDemo();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<http::Server> server_;
  std::string address_;
};

}  // namespace tolvenar::cloudsim
