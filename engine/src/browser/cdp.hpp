#pragma once

// Client of the Chrome DevTools Protocol: one WebSocket to the browser, tabs attached as
// flattened sessions, calls answered by id, events routed by session and method. Only
// cdp.cpp compiles Beast.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace boost::asio {
class io_context;
}

namespace tolvenar::cdp {

using std::chrono::milliseconds;

// Limit of any single call, as the browser-control library had it.
constexpr milliseconds CALL_LIMIT{120000};

enum class FailureKind {
  Protocol,      // Chrome answered with an error, in its own words
  Timeout,       // no answer within the call's limit
  Disconnected,  // the browser is gone
  TargetClosed,  // the tab closed under the call
  PageMoved,     // the document the call ran in was replaced by a navigation
};

class CdpError : public std::runtime_error {
 public:
  CdpError(FailureKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  FailureKind kind() const noexcept { return kind_; }

 private:
  FailureKind kind_;
};

// Chrome's three ways of saying that the page moved on while a call ran in it. A caller
// must never resubmit a form because of it: the submission may well have gone through.
bool isPageMoved(std::string_view message);

// Removes its handler when destroyed.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    reset();
    cancel_ = std::exchange(other.cancel_, nullptr);
    return *this;
  }
  ~Subscription() { reset(); }
  void reset() {
    if (cancel_) std::exchange(cancel_, nullptr)();
  }

 private:
  std::function<void()> cancel_;
};

using EventHandler = std::function<void(const Json& params)>;

struct TargetInfo {
  std::string targetId;
  std::string type;
  std::string url;
  std::string title;
};

class Connection;
class Browser;
class Tab;

// Decides, when a JavaScript dialog opens in a tab, whether the engine answers it. A dialog
// it does not answer stays on screen for the user.
using DialogPolicy = std::function<bool(const Tab& tab)>;

// One tab, attached with its own session.
class Tab {
 public:
  Tab(std::shared_ptr<Connection> connection, std::string targetId, std::string sessionId);

  const std::string& targetId() const { return targetId_; }
  const std::string& sessionId() const { return sessionId_; }
  bool closed() const;

  boost::asio::awaitable<Json> call(const std::string& method, Json params = Json::object(),
                                    milliseconds limit = CALL_LIMIT);
  Subscription on(const std::string& method, EventHandler handler);

  boost::asio::awaitable<std::string> url();
  // The main frame's address as last reported by Chrome, without a call.
  const std::string& knownUrl() const { return knownUrl_; }
  boost::asio::awaitable<void> bringToFront();
  boost::asio::awaitable<void> close();

  // Loads the address and waits for DOM content loaded of the new document. A refused
  // load (net::ERR_*) fails with Chrome's error text.
  boost::asio::awaitable<void> navigate(const std::string& address, milliseconds limit);

  // Waits for DOM content loaded of the next main-frame document, for loads the page
  // starts itself (a form post). Arm it with armLoadWaiter() before causing the load.
  struct LoadWaiter;
  std::shared_ptr<LoadWaiter> armLoadWaiter();
  boost::asio::awaitable<void> waitLoad(std::shared_ptr<LoadWaiter> waiter, milliseconds limit);

  // Runs `function` (JavaScript source of a function) with the JSON arguments and returns its
  // result by value, promises awaited. A thrown exception becomes a Protocol failure with its text.
  boost::asio::awaitable<Json> evaluate(const std::string& function, Json args = Json::array(),
                                        milliseconds limit = CALL_LIMIT);

  // The document's HTML, doctype included.
  boost::asio::awaitable<std::string> html();

  // Network observation helpers; events come through on("Network.…").
  boost::asio::awaitable<std::string> responseBody(const std::string& requestId);
  boost::asio::awaitable<std::optional<std::string>> postData(const std::string& requestId);

 private:
  friend class Browser;
  std::shared_ptr<Connection> connection_;
  std::string targetId_;
  std::string sessionId_;
  Subscription dialogs_;
  Subscription navigations_;
  std::string knownUrl_;
};

class Browser {
 public:
  // Opens the WebSocket to ws://127.0.0.1:port/devtools/browser/…, the TCP connection and the
  // handshake each within `limit`. No listener fails as Disconnected, no answer in time as
  // Timeout, a refused upgrade as Protocol.
  static boost::asio::awaitable<std::shared_ptr<Browser>> connect(boost::asio::io_context& io,
                                                                  const std::string& webSocketUrl,
                                                                  milliseconds limit = milliseconds(30000));

  explicit Browser(std::shared_ptr<Connection> connection);
  ~Browser();

  bool connected() const;
  boost::asio::awaitable<Json> call(const std::string& method, Json params = Json::object(),
                                    milliseconds limit = CALL_LIMIT);
  // Runs once when the browser goes away (socket closed, process ended, disconnect()).
  Subscription onDisconnect(std::function<void()> handler);

  // Open tabs ("page" targets) in the browser's order.
  boost::asio::awaitable<std::vector<TargetInfo>> pages();
  boost::asio::awaitable<std::shared_ptr<Tab>> attach(const std::string& targetId);
  // Applies to every attached tab, from now on. Without a policy every dialog is answered:
  // alerts acknowledged, questions declined.
  void setDialogPolicy(DialogPolicy policy);
  boost::asio::awaitable<std::shared_ptr<Tab>> newTab(const std::string& address = "about:blank");

  // Asks Chrome to close and waits, at most `limit`, for the connection to end.
  boost::asio::awaitable<void> close(milliseconds limit = milliseconds(10000));
  // Drops the connection at once: every waiting call fails as Disconnected.
  void disconnect(const std::string& reason);

  std::size_t pendingCalls() const;

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace tolvenar::cdp
