#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/cdp.hpp"
#include "util/json.hpp"

namespace boost::asio {
class io_context;
}

namespace tolvenar {

namespace platform {
class ChildProcess;
}

struct HiboutikOptions {
  std::string accountUrl;  // the account base address, ending with "/"
  // Where Chrome and its profile are; tests point them elsewhere.
  std::function<std::optional<std::string>()> findChrome;
  std::function<std::string()> profileDir;
};

// The Hiboutik automation's session: the controlled Chrome, its primary tab and what the
// last analysis found. One per engine process, on the event loop.
class Hiboutik {
 public:
  static constexpr std::chrono::milliseconds FIRST_LOAD_LIMIT{60000};

  struct State {
    std::shared_ptr<cdp::Browser> browser;
    std::shared_ptr<platform::ChildProcess> process;
    std::shared_ptr<cdp::Tab> page;  // the primary tab
    Json fields;                     // the analysed Stock form scan, null before any analysis
    std::string stockUrl;
    Json mode;  // "rapide", "navigateur" or null
    Json templ;
    Json templateContext;
    std::vector<std::shared_ptr<cdp::Tab>> workerTabs;
  };

  Hiboutik(boost::asio::io_context& io, HiboutikOptions options);
  ~Hiboutik();

  const std::string& accountUrl() const { return options_.accountUrl; }
  const std::string& origin() const { return origin_; }
  boost::asio::io_context& io() { return io_; }

  // Opens or reuses Chrome on the account; returns {message}.
  boost::asio::awaitable<Json> connect();
  boost::asio::awaitable<void> shutdown();
  Json diagnostic() const;
  boost::asio::awaitable<std::vector<std::shared_ptr<cdp::Tab>>> commercialPages();
  // Stops the engine's own in-page requests in the primary and worker tabs; never fails.
  boost::asio::awaitable<void> abort();
  // The engine is ending: browser valuations waiting on Hiboutik give up at their next round
  // instead of waiting for their report (Hiboutik's calculation itself goes on).
  void abandonValuations() { ++abandoned_; }
  std::uint64_t abandonedValuations() const { return abandoned_; }
  // Fails with "Ouvre Hiboutik dans le navigateur de l’application." without a live primary tab.
  void requireSession() const;
  bool browserConnected() const;

  // Open tabs on the Hiboutik origin, attached, in the browser's order.
  boost::asio::awaitable<std::vector<std::shared_ptr<cdp::Tab>>> openTabs();

  State& state() { return state_; }
  const State& state() const { return state_; }

 private:
  void resetOnDisconnection();
  // A new primary tab on the account, for a Chrome whose Hiboutik tab is gone.
  boost::asio::awaitable<void> replacePrimaryTab();

  boost::asio::io_context& io_;
  HiboutikOptions options_;
  std::string origin_;
  State state_;
  cdp::Subscription disconnection_;
  std::map<std::string, std::shared_ptr<cdp::Tab>> attached_;
  std::uint64_t abandoned_ = 0;
};

}  // namespace tolvenar
