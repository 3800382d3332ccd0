/*
 * Drives Chrome through one DevTools WebSocket shared by a browser and its tabs. Connection
 * numbers each command, parks the caller on a timer in pending_, and lets the read loop match the
 * reply by id; events go to the handlers subscribed for their session and method. Tab builds
 * loading, evaluation and body reads on these calls, while Browser opens the socket, attaches tabs
 * and answers their dialogs. A failed socket ends the waiting calls and runs the disconnection
 * handlers. No lock guards this state, so it must all run on one thread of the io_context.
 */
#include "browser/cdp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "util/text.hpp"
#include "util/utf8-json.hpp"
#include "util/log.hpp"

namespace tolvenar::cdp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A larger message makes the read fail, and with it the connection that every tab shares.
constexpr std::size_t MESSAGE_LIMIT = 512 * 1024 * 1024;  // far above any report page
constexpr auto HANDSHAKE_LIMIT = std::chrono::seconds(30);

// Each character adds six bits to `value`, and a byte is taken out whenever eight are ready;
// `bits` is the count of ready bits minus eight. For "TQ==": T is 19 and Q is 16, so value is 1232
// and bits is 4, and 1232 >> 4 gives 77, the letter M. The padding is skipped and the four bits
// left over are dropped.
std::string decodeBase64(std::string_view in) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(in.size() * 3 / 4);
  unsigned value = 0;
  int bits = -8;
  for (char c : in) {
    const auto pos = alphabet.find(c);
    if (pos == std::string_view::npos) continue;  // padding and line breaks
    value = (value << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// Runs a call whose outcome nobody waits for.
template <typename Awaitable>
void detach(asio::io_context& io, Awaitable work) {
  asio::co_spawn(
      io,
      [w = std::move(work)]() mutable -> asio::awaitable<void> {
        // asio::detached would drop an exception unseen, so it is caught and logged here.
        try {
          co_await std::move(w);
        } catch (...) {
          logging::debug(logging::Area::Chrome, "Appel sans attente échoué : " + logging::describe(std::current_exception()));
        }
      },
      asio::detached);
}

}  // namespace

// Recognises the errors that mean the document changed under a command, so that callers can tell
// them from a real protocol error. The search is for a part of the text because dispatch may
// append Chrome's detail to the message.
bool isPageMoved(std::string_view message) {
  return message.find("Execution context was destroyed") != std::string_view::npos ||
         message.find("Inspected target navigated or closed") != std::string_view::npos ||
         message.find("Cannot find context with specified id") != std::string_view::npos;
}

// One parked call, shared by the waiting coroutine and pending_. The timer is its wake-up signal:
// whoever fills `result` or `error` then cancels it, and if both are still empty after the wait,
// the limit has passed.
struct Pending {
  explicit Pending(asio::io_context& io) : timer(io) {}
  std::string sessionId;
  std::optional<Json> result;
  std::optional<CdpError> error;
  asio::steady_timer timer;
};

// Must be owned by a shared_ptr, since its methods call shared_from_this. The read and write loops
// hold it too, so once started it lives until fail() closes the socket and lets them end.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(asio::io_context& context) : io(context), ws(context) {}

  asio::io_context& io;
  websocket::stream<beast::tcp_stream> ws;
  bool open = false;
  DialogPolicy dialogPolicy;
  // The message of calls made while the connection is closed; fail() replaces it with the actual
  // cause.
  std::string closeReason = "Chrome n’est pas connecté.";

  asio::awaitable<Json> call(const std::string& method, Json params, const std::string& sessionId,
                             milliseconds limit) {
    auto self = shared_from_this();
    if (!open) throw CdpError(FailureKind::Disconnected, closeReason);
    // Chrome would not answer for a detached session, so the call fails at once instead of waiting
    // for its limit.
    if (!sessionId.empty() && closedSessions_.count(sessionId)) {
      throw CdpError(FailureKind::TargetClosed, "Onglet fermé pendant l’opération (Target closed).");
    }
    const std::uint64_t id = nextId_++;
    Json message = Json::object();
    message["id"] = id;
    message["method"] = method;
    message["params"] = std::move(params);
    if (!sessionId.empty()) message["sessionId"] = sessionId;
    auto waiting = std::make_shared<Pending>(io);
    waiting->sessionId = sessionId;
    waiting->timer.expires_after(limit);
    // Registered before the text is queued, so that the reply always finds its entry.
    pending_[id] = waiting;
    send(jsonText(message));
    // Wakes on expiry or on a cancel; as_tuple turns the cancel into a value instead of an
    // exception. What happened is read from `waiting`, not from the timer's error code.
    co_await waiting->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    pending_.erase(id);
    if (waiting->error) throw *waiting->error;
    if (waiting->result) co_return std::move(*waiting->result);
    throw CdpError(FailureKind::Timeout, method + " timed out : Chrome n’a pas répondu en " +
                                             std::to_string(limit.count() / 1000) + " s.");
  }

  // An empty session id subscribes to events of the browser itself. The subscription holds the
  // connection weakly: it neither keeps it alive nor fails when it is dropped after it.
  Subscription on(const std::string& sessionId, const std::string& method, EventHandler handler) {
    const std::uint64_t id = nextHandler_++;
    handlers_[id] = {sessionId, method, std::move(handler)};
    std::weak_ptr<Connection> weak = shared_from_this();
    return Subscription([weak, id] {
      if (auto self = weak.lock()) self->handlers_.erase(id);
    });
  }

  // A handler added after the connection has closed is stored but not run; Browser::onDisconnect
  // deals with that case before it comes here.
  Subscription onDisconnect(std::function<void()> handler) {
    const std::uint64_t id = nextHandler_++;
    disconnectHandlers_[id] = std::move(handler);
    std::weak_ptr<Connection> weak = shared_from_this();
    return Subscription([weak, id] {
      if (auto self = weak.lock()) self->disconnectHandlers_.erase(id);
    });
  }

  bool sessionClosed(const std::string& sessionId) const { return closedSessions_.count(sessionId) > 0; }
  std::size_t pendingCount() const { return pending_.size(); }

  void start() {
    open = true;
    asio::co_spawn(io, readLoop(shared_from_this()), asio::detached);
  }

  // Every waiting call fails, every disconnection handler runs once.
  void fail(const std::string& reason) {
    // The first reason wins. Later calls, such as the read loop noticing the socket closed below,
    // or the browser's destructor, do nothing.
    if (!open) return;
    open = false;
    closeReason = reason;
    // A cancel only schedules the waiting coroutine, which erases its own entry later, so pending_
    // does not change during this loop.
    for (auto& [id, waiting] : pending_) {
      waiting->error = CdpError(FailureKind::Disconnected, reason);
      waiting->timer.cancel();
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    // Moved out first, so that a handler that subscribes or unsubscribes changes the emptied
    // member and not the map being walked.
    auto handlers = std::move(disconnectHandlers_);
    disconnectHandlers_.clear();
    for (auto& [id, handler] : handlers) handler();
  }

 private:
  struct Handler {
    std::string sessionId;
    std::string method;
    EventHandler fn;
  };

  // A WebSocket stream takes one write at a time, so texts are queued and a single loop sends them
  // in order. `writing_` is set before the loop is spawned, or a second send in the same turn
  // would start another.
  void send(std::string text) {
    outbox_.push_back(std::move(text));
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(io, writeLoop(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> writeLoop(std::shared_ptr<Connection> self) {
    while (!self->outbox_.empty() && self->open) {
      // The text moves into the coroutine's frame because the buffer given to async_write must
      // stay valid until the write ends.
      const std::string message = std::move(self->outbox_.front());
      self->outbox_.pop_front();
      self->ws.text(true);
      auto [ec, n] = co_await self->ws.async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
      if (ec) self->fail("Chrome déconnecté : écriture impossible sur le socket de contrôle (" + ec.message() + ").");
    }
    // After a failure the remaining texts are dropped: fail() has already given their callers an
    // error.
    self->outbox_.clear();
    self->writing_ = false;
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<Connection> self) {
    for (;;) {
      // A new buffer for each message, so that the memory of a very large reply is not kept
      // afterwards.
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        self->fail("Chrome fermé ou déconnecté : le socket de contrôle est fermé.");
        co_return;
      }
      Json message;
      try {
        // A text message: the socket has checked its UTF-8.
        const auto data = buffer.data();
        message = parseUtf8Json(std::string_view(static_cast<const char*>(data.data()), data.size()));
      } catch (const std::exception&) {
        // A message that is not JSON is not Chrome's: ignore it.
        logging::warning(logging::Area::Chrome, "Message du protocole Chrome illisible, ignoré.");
        continue;
      }
      try {
        self->dispatch(message);
      } catch (const std::exception& e) {
        // One faulty event must not end the connection that every tab uses.
        logging::error(logging::Area::Chrome, std::string("Message du protocole Chrome non traité : ") + e.what());
      }
    }
  }

  void dispatch(const Json& message) {
    const std::string sessionId = message.value("sessionId", "");
    // Replies carry the id of their command, events carry none.
    if (message.contains("id")) {
      const auto it = pending_.find(message["id"].get<std::uint64_t>());
      if (it == pending_.end()) return;  // answered too late: its caller has given up
      auto& waiting = *it->second;
      if (message.contains("error")) {
        const Json& error = message["error"];
        std::string text = error.value("message", "Erreur du protocole Chrome");
        if (error.contains("data") && error["data"].is_string()) text += " : " + error["data"].get<std::string>();
        // The kind lets a caller treat a page that navigated meanwhile apart from a command that
        // Chrome rejected.
        waiting.error = CdpError(isPageMoved(text) ? FailureKind::PageMoved : FailureKind::Protocol, text);
      } else {
        // A reply without result is an empty result.
        waiting.result = message.contains("result") ? message["result"] : Json::object();
      }
      waiting.timer.cancel();
      return;
    }
    if (!sessionId.empty() && closedSessions_.count(sessionId)) return;  // late news of a closed tab
    const std::string method = message.value("method", "");
    const Json params = message.contains("params") ? message["params"] : Json::object();
    // Done before the handlers run, so that they already see the session as closed. The event
    // comes from the browser, and the closed tab's session is named in its parameters.
    if (method == "Target.detachedFromTarget") closeSession(params.value("sessionId", ""));
    // A crashed renderer answers nothing more: its waiting calls fail now, not at their limit.
    if (method == "Inspector.targetCrashed") failCalls(sessionId, "Onglet arrêté brutalement (Target crashed).");

    // The ids are collected first because a handler may subscribe or unsubscribe, which would
    // change handlers_ during the walk.
    std::vector<std::uint64_t> matching;
    for (const auto& [id, h] : handlers_) {
      if (h.method == method && h.sessionId == sessionId) matching.push_back(id);
    }
    for (const auto id : matching) {
      const auto it = handlers_.find(id);
      if (it == handlers_.end()) continue;  // unsubscribed by an earlier handler
      // Copied, since a handler that drops its own subscription would otherwise destroy the
      // function while it runs. If it throws, the remaining handlers miss this event and readLoop
      // logs the error.
      auto fn = it->second.fn;
      fn(params);
    }
  }

  void closeSession(const std::string& sessionId) {
    if (sessionId.empty()) return;
    closedSessions_.insert(sessionId);
    failCalls(sessionId, "Onglet fermé pendant l’opération (Target closed).");
  }

  void failCalls(const std::string& sessionId, const std::string& reason) {
    // Calls to the browser itself have an empty session and must not fail because of one tab.
    if (sessionId.empty()) return;
    for (auto& [id, waiting] : pending_) {
      if (waiting->sessionId != sessionId) continue;
      waiting->error = CdpError(FailureKind::TargetClosed, reason);
      waiting->timer.cancel();
    }
  }

  // One numbering for all sessions, so the id alone finds the waiting call.
  std::uint64_t nextId_ = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<Pending>> pending_;
  std::uint64_t nextHandler_ = 1;
  std::map<std::uint64_t, Handler> handlers_;
  std::map<std::uint64_t, std::function<void()>> disconnectHandlers_;
  // Sessions stay here for the life of the connection, so that later calls and late events for
  // them are still recognised.
  std::set<std::string> closedSessions_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
};

// ---------------------------------------------------------------------------------------

struct Tab::LoadWaiter {
  explicit LoadWaiter(asio::io_context& io) : timer(io) {}
  std::string expected;  // the loader of a navigation we started; empty: the next document
  // Loaders whose "init" event was seen since the waiter was armed; read only when no loader is
  // expected.
  std::set<std::string> started;
  // Filled whether or not the loader is known yet, since events can come in before the reply that
  // names it.
  std::set<std::string> loaded;
  std::optional<CdpError> failure;
  bool done = false;
  asio::steady_timer timer;
  Subscription lifecycle;
  Subscription detached;
  Subscription disconnected;

  void check() {
    bool ready = false;
    if (!expected.empty()) {
      ready = loaded.count(expected) > 0;
    } else {
      // Only a document that also began after arming counts. If loader A was already under way,
      // its DOMContentLoaded adds A to `loaded` but not to `started`, so the wait goes on until a
      // loader B has given both events.
      for (const auto& loader : started) ready = ready || loaded.count(loader) > 0;
    }
    if (ready && !done) {
      done = true;
      timer.cancel();
    }
  }
  void fail(CdpError error) {
    // The first outcome stands: a tab that closes after its load was seen does not turn the
    // success into a failure.
    if (done) return;
    failure = std::move(error);
    done = true;
    timer.cancel();
  }
};

Tab::Tab(std::shared_ptr<Connection> connection, std::string targetId, std::string sessionId)
    : connection_(std::move(connection)), targetId_(std::move(targetId)), sessionId_(std::move(sessionId)) {}

bool Tab::closed() const { return !connection_->open || connection_->sessionClosed(sessionId_); }

asio::awaitable<Json> Tab::call(const std::string& method, Json params, milliseconds limit) {
  co_return co_await connection_->call(method, std::move(params), sessionId_, limit);
}

Subscription Tab::on(const std::string& method, EventHandler handler) {
  return connection_->on(sessionId_, method, std::move(handler));
}

asio::awaitable<std::string> Tab::url() {
  Json params = Json::object();
  params["targetId"] = targetId_;
  // Sent without a session id, because the target is named in the parameters.
  const Json info = co_await connection_->call("Target.getTargetInfo", params, "", CALL_LIMIT);
  co_return info["targetInfo"].value("url", "");
}

asio::awaitable<void> Tab::bringToFront() { co_await call("Page.bringToFront"); }

// The reply does not mark the session as closed; that happens when Target.detachedFromTarget is
// dispatched.
asio::awaitable<void> Tab::close() {
  Json params = Json::object();
  params["targetId"] = targetId_;
  co_await connection_->call("Target.closeTarget", params, "", CALL_LIMIT);
}

std::shared_ptr<Tab::LoadWaiter> Tab::armLoadWaiter() {
  auto waiter = std::make_shared<LoadWaiter>(connection_->io);
  // The waiter owns its subscriptions, so the handlers may only hold it weakly. A shared pointer
  // would make a cycle and keep both alive after the wait.
  std::weak_ptr<LoadWaiter> weak = waiter;
  // Chrome gives a page's main frame the id of its target, which lets the handler ignore the
  // events of iframes.
  const std::string mainFrame = targetId_;
  waiter->lifecycle = on("Page.lifecycleEvent", [weak, mainFrame](const Json& p) {
    auto w = weak.lock();
    if (!w || p.value("frameId", "") != mainFrame) return;
    const std::string name = p.value("name", "");
    const std::string loader = p.value("loaderId", "");
    if (name == "init") w->started.insert(loader);
    if (name == "DOMContentLoaded") w->loaded.insert(loader);
    w->check();
  });
  const std::string session = sessionId_;
  // Subscribed on the browser's own session, where the detachment is announced, then filtered by
  // this tab's session id.
  waiter->detached = connection_->on("", "Target.detachedFromTarget", [weak, session](const Json& p) {
    if (auto w = weak.lock(); w && p.value("sessionId", "") == session) {
      w->fail(CdpError(FailureKind::TargetClosed, "Onglet fermé pendant le chargement (Target closed)."));
    }
  });
  waiter->disconnected = connection_->onDisconnect([weak, c = std::weak_ptr<Connection>(connection_)] {
    auto w = weak.lock();
    auto connection = c.lock();
    if (w) w->fail(CdpError(FailureKind::Disconnected, connection ? connection->closeReason : "Chrome déconnecté."));
  });
  return waiter;
}

asio::awaitable<void> Tab::waitLoad(std::shared_ptr<LoadWaiter> waiter, milliseconds limit) {
  // When the load ended before the wait began, its cancel woke nobody; waiting now would last the
  // full limit.
  if (!waiter->done) {
    waiter->timer.expires_after(limit);
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Tested before `done`, which a failure sets as well.
  if (waiter->failure) throw *waiter->failure;
  if (!waiter->done) {
    throw CdpError(FailureKind::Timeout,
                   "Navigation timeout of " + std::to_string(limit.count()) + " ms exceeded");
  }
}

asio::awaitable<void> Tab::navigate(const std::string& address, milliseconds limit) {
  // Armed before the load starts, so that no event of it can be missed.
  auto waiter = armLoadWaiter();
  Json params = Json::object();
  params["url"] = address;
  // The limit applies to this reply and then again to the load, so 30000 ms can add up to nearly
  // 60 s.
  const Json reply = co_await call("Page.navigate", params, limit);
  // Chrome reports an address it cannot load inside an ordinary reply, not as a protocol error.
  if (const std::string error = reply.value("errorText", ""); !error.empty()) {
    throw CdpError(FailureKind::Protocol, error + " at " + address);
  }
  const std::string loader = reply.value("loaderId", "");
  if (loader.empty()) co_return;  // same-document navigation: nothing to load
  waiter->expected = loader;
  // The document may have loaded before the reply named its loader, and no further event would
  // then trigger the check.
  waiter->check();
  co_await waitLoad(waiter, limit);
}

asio::awaitable<Json> Tab::evaluate(const std::string& function, Json args, milliseconds limit) {
  std::string argumentList;
  // Arguments are written into the source as JSON literals: [1, "x"] becomes (function)(1, "x").
  // Only values that JSON can carry reach the page.
  for (const auto& arg : args) {
    if (!argumentList.empty()) argumentList += ", ";
    argumentList += jsonText(arg);
  }
  // Exceptions are caught in the page so that their message comes back whole, without stack.
  const std::string expression =
      "(async () => { try { return { ok: await (" + function + ")(" + argumentList +
      ") }; } catch (e) { return { thrown: String(e && e.message !== undefined ? e.message : e) }; } })()";
  Json params = Json::object();
  params["expression"] = expression;
  // The value itself comes back instead of a handle to a page object, so the function must return
  // plain data, not a DOM node.
  params["returnByValue"] = true;
  // The wrapper is async, so without this the reply would describe a promise and not its result.
  params["awaitPromise"] = true;
  params["userGesture"] = true;
  const Json reply = co_await call("Runtime.evaluate", params, limit);
  // The wrapper catches what the function throws, so what arrives here is, for example, a syntax
  // error in its text or a page that moved away.
  if (reply.contains("exceptionDetails")) {
    const Json& details = reply["exceptionDetails"];
    std::string text = details.value("text", "Erreur JavaScript");
    if (details.contains("exception")) text = details["exception"].value("description", text);
    throw CdpError(isPageMoved(text) ? FailureKind::PageMoved : FailureKind::Protocol, text);
  }
  const Json value = reply.contains("result") ? reply["result"].value("value", Json()) : Json();
  if (value.is_object() && value.contains("thrown")) throw CdpError(FailureKind::Protocol, value["thrown"].get<std::string>());
  // Null when `ok` is absent, as for a function that returns undefined.
  co_return value.is_object() && value.contains("ok") ? value["ok"] : Json();
}

// The doctype is serialised separately because outerHTML of the root element leaves it out.
asio::awaitable<std::string> Tab::html() {
  const Json value = co_await evaluate(
      "() => (document.doctype ? new XMLSerializer().serializeToString(document.doctype) : '') + "
      "(document.documentElement ? document.documentElement.outerHTML : '')");
  co_return value.is_string() ? value.get<std::string>() : std::string();
}

asio::awaitable<std::string> Tab::responseBody(const std::string& requestId) {
  Json params = Json::object();
  params["requestId"] = requestId;
  const Json reply = co_await call("Network.getResponseBody", params);
  const std::string body = reply.value("body", "");
  // Chrome sends bodies that are not text as base64 and flags them.
  co_return reply.value("base64Encoded", false) ? decodeBase64(body) : body;
}

asio::awaitable<std::optional<std::string>> Tab::postData(const std::string& requestId) {
  Json params = Json::object();
  params["requestId"] = requestId;
  try {
    const Json reply = co_await call("Network.getRequestPostData", params);
    co_return reply.value("postData", "");
  } catch (const CdpError& e) {
    // A request without a readable body is answered by a protocol error and becomes nullopt.
    // Timeouts, closed tabs and lost connections still throw, so that they are not taken for an
    // empty body.
    if (e.kind() != FailureKind::Protocol) throw;
  }
  co_return std::nullopt;
}

// ---------------------------------------------------------------------------------------

Browser::Browser(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

// The read loop shares ownership of the connection, so releasing the pointer alone would leave the
// socket open. Tabs that outlive the browser then get Disconnected from their calls.
Browser::~Browser() { connection_->fail("Chrome n’est plus piloté par le moteur."); }

asio::awaitable<std::shared_ptr<Browser>> Browser::connect(asio::io_context& io, const std::string& webSocketUrl,
                                                           milliseconds limit) {
  // ws://127.0.0.1:PORT/devtools/browser/ID
  const std::string prefix = "ws://";
  if (!startsWith(webSocketUrl, prefix)) throw CdpError(FailureKind::Protocol, "Adresse DevTools invalide : " + webSocketUrl);
  const std::string rest = webSocketUrl.substr(prefix.size());
  const auto slash = rest.find('/');
  const std::string hostPort = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  const auto colon = hostPort.rfind(':');
  const std::string host = hostPort.substr(0, colon);
  const std::string port = colon == std::string::npos ? "80" : hostPort.substr(colon + 1);

  auto connection = std::make_shared<Connection>(io);
  tcp::resolver resolver(io);
  const auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);
  auto& tcpStream = beast::get_lowest_layer(connection->ws);
  tcpStream.expires_after(limit);
  auto [connectError, endpoint] = co_await tcpStream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (connectError == beast::error::timeout) {
    throw CdpError(FailureKind::Timeout, "Chrome n’a pas accepté la connexion DevTools en " +
                                             std::to_string(limit.count() / 1000) + " s.");
  }
  if (connectError) {
    throw CdpError(FailureKind::Disconnected, "Connexion DevTools impossible (" + connectError.message() + ").");
  }
  // The WebSocket layer has its own timeouts; the deadline set for connecting must be lifted, or
  // it would still run out during later reads and writes.
  tcpStream.expires_never();
  // Calls are small request-reply exchanges: Nagle's delay would add about 40 ms to any
  // message past one segment.
  tcpStream.socket().set_option(tcp::no_delay(true));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = limit;
  // Chrome may stay silent for as long as nothing happens, so silence is no failure; each call has
  // its own limit instead.
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  connection->ws.set_option(timeouts);
  connection->ws.read_message_max(MESSAGE_LIMIT);
  // Beast sends no Origin header on the upgrade, which Chrome would check.
  auto [ec] = co_await connection->ws.async_handshake(hostPort, path, asio::as_tuple(asio::use_awaitable));
  if (ec == beast::error::timeout) {
    throw CdpError(FailureKind::Timeout, "Chrome n’a pas accepté la connexion DevTools en " +
                                             std::to_string(limit.count() / 1000) + " s.");
  }
  if (ec) throw CdpError(FailureKind::Protocol, "Connexion DevTools refusée (" + ec.message() + ").");
  // Only after the handshake may the stream be read, and `open` stays false until then. On an
  // earlier failure no loop holds the connection, so it is freed with this coroutine.
  connection->start();
  co_return std::make_shared<Browser>(connection);
}

bool Browser::connected() const { return connection_->open; }

asio::awaitable<Json> Browser::call(const std::string& method, Json params, milliseconds limit) {
  co_return co_await connection_->call(method, std::move(params), "", limit);
}

Subscription Browser::onDisconnect(std::function<void()> handler) {
  // The event has already passed, so the handler runs at once, before this returns, and the
  // subscription is empty.
  if (!connection_->open) {
    handler();
    return {};
  }
  return connection_->onDisconnect(std::move(handler));
}

asio::awaitable<std::vector<TargetInfo>> Browser::pages() {
  const Json reply = co_await call("Target.getTargets");
  std::vector<TargetInfo> out;
  for (const auto& info : reply.value("targetInfos", Json::array())) {
    if (info.value("type", "") != "page") continue;
    out.push_back({info.value("targetId", ""), info.value("type", ""), info.value("url", ""), info.value("title", "")});
  }
  co_return out;
}

asio::awaitable<std::shared_ptr<Tab>> Browser::attach(const std::string& targetId) {
  Json params = Json::object();
  params["targetId"] = targetId;
  // Flat sessions send a tab's messages over this same socket with a sessionId field, on which
  // both call and dispatch rely.
  params["flatten"] = true;
  const Json reply = co_await call("Target.attachToTarget", params);
  auto tab = std::make_shared<Tab>(connection_, targetId, reply.value("sessionId", ""));
  Json infoParams = Json::object();
  infoParams["targetId"] = targetId;
  const Json info = co_await call("Target.getTargetInfo", infoParams);
  // The starting address is asked for, since frameNavigated only tells of later navigations.
  tab->knownUrl_ = info["targetInfo"].value("url", "");
  std::weak_ptr<Tab> weakTab = tab;
  tab->navigations_ = tab->on("Page.frameNavigated", [weakTab](const Json& p) {
    auto t = weakTab.lock();
    // A frame with a parent is an iframe, whose address must not replace the tab's.
    if (t && p.contains("frame") && !p["frame"].contains("parentId")) t->knownUrl_ = p["frame"].value("url", "");
  });
  // A JavaScript dialog blocks every command of its tab: those the policy gives to the engine
  // are answered, alerts acknowledged and questions declined, so that the engine never
  // confirms anything in the back office. The policy is read when the dialog opens, as the
  // tab may have changed sites since it was attached.
  std::weak_ptr<Connection> weak = connection_;
  const std::string session = tab->sessionId();
  tab->dialogs_ = tab->on("Page.javascriptDialogOpening", [weak, weakTab, session](const Json& p) {
    auto connection = weak.lock();
    auto t = weakTab.lock();
    if (!connection || !t) return;
    // Without a policy the engine answers every dialog; otherwise one that the policy turns down
    // is left open for the user.
    if (connection->dialogPolicy && !connection->dialogPolicy(*t)) return;
    const std::string type = p.value("type", "");
    Json answer = Json::object();
    // Accepting beforeunload lets the page be left; declining it would hold up the navigation. A
    // "confirm" or "prompt" gets false.
    answer["accept"] = type == "alert" || type == "beforeunload";
    detach(connection->io, connection->call("Page.handleJavaScriptDialog", answer, session, CALL_LIMIT));
  });
  // Enabled only after the subscriptions above, so that no page event comes before its handler.
  co_await tab->call("Page.enable");
  Json lifecycle = Json::object();
  lifecycle["enabled"] = true;
  // armLoadWaiter depends on these events; without them each navigation would run into its limit.
  co_await tab->call("Page.setLifecycleEventsEnabled", lifecycle);
  co_return tab;
}

void Browser::setDialogPolicy(DialogPolicy policy) { connection_->dialogPolicy = std::move(policy); }

// Returns once the tab is attached, without waiting for the address to load.
asio::awaitable<std::shared_ptr<Tab>> Browser::newTab(const std::string& address) {
  Json params = Json::object();
  params["url"] = address;
  const Json reply = co_await call("Target.createTarget", params);
  co_return co_await attach(reply.value("targetId", ""));
}

asio::awaitable<void> Browser::close(milliseconds limit) {
  if (!connection_->open) co_return;
  auto timer = std::make_shared<asio::steady_timer>(connection_->io, limit);
  auto gone = onDisconnect([timer] { timer->cancel(); });
  detach(connection_->io, connection_->call("Browser.close", Json::object(), "", limit));
  // What ends this wait is the disconnection or the limit, not the command's reply.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  // Closes the socket if Chrome has not done so within the limit, and does nothing otherwise.
  connection_->fail("Chrome fermé par le moteur.");
}

void Browser::disconnect(const std::string& reason) { connection_->fail(reason); }

std::size_t Browser::pendingCalls() const { return connection_->pendingCount(); }

}  // namespace tolvenar::cdp
