/*
 * Serves HTTP/1.1 over Boost.Beast with one coroutine that accepts and one per connection. serve
 * waits for a first byte, parses the head, passes a BeastRequest to the handler, writes the Reply
 * and loops while keep-alive holds. The body is read only if the handler asks for it, which
 * decides whether the connection can be reused. The coroutines share the Impl, its connection list
 * and its closing flag without a lock, so one thread must run the io_context. Call listen, then
 * start; close lets the running requests finish and reports once the list is empty.
 */
#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <list>

#include "util/text.hpp"
#include "util/log.hpp"

namespace tolvenar::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Deadlines of a connection: the first request, the wait between keep-alive requests,
// a whole body, and a reply.
constexpr auto FIRST_REQUEST_LIMIT = 60s;
constexpr auto KEEP_ALIVE_LIMIT = 5s;
constexpr auto BODY_LIMIT = 300s;
constexpr auto WRITE_LIMIT = 60s;
// A request head above 32768 bytes makes the header read fail, and the connection ends without a
// reply.
constexpr std::size_t HEADER_LIMIT = 32 * 1024;
// Draining stops at whichever comes first, 2 seconds or 4 MiB, so a client that keeps sending
// cannot hold the connection open.
constexpr auto DRAIN_LIMIT = 2s;
constexpr std::size_t DRAIN_BYTES = 4 * 1024 * 1024;

bool sameName(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// Counts UTF-16 units of a growing UTF-8 text; a sequence split between two chunks is
// counted once complete.
class Utf16Counter {
 public:
  // Takes the whole text so far at each call, not just the new part: pos_ is an offset into it,
  // and bytes already counted are not visited again. Returns the running total. "é" (2 bytes) adds
  // 1 unit, and a 4-byte sequence adds 2, a surrogate pair.
  std::size_t add(std::string_view text, bool final) {
    while (pos_ < text.size()) {
      const auto lead = static_cast<unsigned char>(text[pos_]);
      const std::size_t size =
          lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
      // A sequence cut by the end of the chunk waits for the next call. With `final` set nothing
      // more will come, so its bytes are counted one by one.
      if (pos_ + size > text.size() && !final) break;
      std::size_t taken = 1;
      if (pos_ + size <= text.size()) {
        taken = size;
        for (std::size_t k = 1; k < size; ++k) {
          // A lead byte without its continuation bytes counts as a single unit, and decoding
          // resumes at the very next byte.
          if ((static_cast<unsigned char>(text[pos_ + k]) & 0xC0) != 0x80) taken = 1;
        }
      }
      units_ += taken == 4 ? 2 : 1;
      pos_ += taken;
    }
    return units_;
  }

 private:
  std::size_t pos_ = 0;
  std::size_t units_ = 0;
};

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (sameName(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::size_t Request::headerCount(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& h : headers) count += sameName(h.name, name) ? 1 : 0;
  return count;
}

void Reply::set(std::string_view name, std::string value) {
  for (auto& h : headers) {
    if (sameName(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::string(name), std::move(value)});
}

std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (sameName(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Entry of an open connection in the server's list. The stream belongs to the serve coroutine,
// which removes the entry before its frame goes away.
struct Connection {
  beast::tcp_stream* stream = nullptr;
  bool idle = true;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  asio::io_context& io;
  Handler handler;
  tcp::acceptor acceptor;
  // A list, because each serve coroutine keeps an iterator to its own entry while others are added
  // and erased.
  std::list<Connection> connections;
  bool closing = false;
  std::function<void()> drained;

  Impl(asio::io_context& context, Handler h) : io(context), handler(std::move(h)), acceptor(context) {}

  void checkDrained() {
    if (closing && connections.empty() && drained) {
      // Moved out and cleared first, so the callback runs once. It is posted rather than called,
      // so it does not run inside close or inside a connection that is still finishing.
      auto done = std::move(drained);
      drained = nullptr;
      asio::post(io, std::move(done));
    }
  }

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(tcp::socket socket);
};

namespace {

// Request whose body is still on the wire. It only refers to the stream, buffer and parser of the
// current turn in serve, so a handler must not keep it after it returns.
class BeastRequest final : public Request {
 public:
  BeastRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::buffer_body>& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {}

  asio::awaitable<std::optional<std::string>> readBody(std::size_t maxUnits) override {
    std::string text;
    Utf16Counter counter;
    char chunk[16 * 1024];
    // Set once before the loop: the limit covers the whole body, not each chunk.
    stream_.expires_after(BODY_LIMIT);
    while (!parser_.is_done()) {
      // buffer_body writes into memory supplied by the caller, so the chunk has to be offered
      // again before every read.
      parser_.get().body().data = chunk;
      parser_.get().body().size = sizeof chunk;
      auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
      // need_buffer only says that the chunk is full while more body follows; it is progress, not
      // a failure.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) throw boost::system::system_error(ec);
      // After a read, size holds the room left in the chunk. With 16000 of 16384 bytes left, 384
      // were received.
      text.append(chunk, sizeof chunk - parser_.get().body().size);
      // Stopping here leaves the parser unfinished, so serve will not reuse the connection and
      // drains part of the rest after the reply.
      if (counter.add(text, false) > maxUnits) co_return std::nullopt;
    }
    if (counter.add(text, true) > maxUnits) co_return std::nullopt;
    co_return text;
  }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
};

bhttp::response<bhttp::string_body> toBeast(Reply& reply, unsigned version, bool keepAlive) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), version};
  // insert keeps headers of the same name side by side, where set would leave only the last.
  for (auto& h : reply.headers) res.insert(h.name, h.value);
  res.body() = std::move(reply.body);
  res.keep_alive(keepAlive);
  // Sets Content-Length from the body, so it has to come after the body is in place.
  res.prepare_payload();
  return res;
}

}  // namespace

asio::awaitable<void> Server::Impl::acceptLoop() {
  // Keeps the Impl alive while the coroutine is suspended, even if the Server object is destroyed
  // meanwhile.
  auto self = shared_from_this();
  while (!closing) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // Checked before the error, since closing the acceptor ends the pending accept with one and
    // must not lead to a retry.
    if (closing) break;
    if (ec) {
      // Out of descriptors and the like: breathe, then accept again.
      asio::steady_timer pause(io, 100ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(io, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::serve(tcp::socket socket) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  auto conn = connections.insert(connections.end(), Connection{&stream, true});
  beast::flat_buffer buffer;
  bool first = true;
  bool unread = false;
  try {
    while (!closing) {
      // Idle means no byte of a next request yet: only such connections are closed at shutdown.
      conn->idle = true;
      stream.expires_after(first ? FIRST_REQUEST_LIMIT : KEEP_ALIVE_LIMIT);
      // The buffer may already hold the start of the next request, read along with the previous
      // one. Waiting for new bytes would then stall a client that has sent everything.
      if (buffer.size() == 0) {
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        buffer.commit(n);
      }
      conn->idle = false;
      stream.expires_after(FIRST_REQUEST_LIMIT);
      first = false;
      bhttp::request_parser<bhttp::buffer_body> parser;
      parser.header_limit(HEADER_LIMIT);
      parser.body_limit(boost::none);  // the handler reads bodies with its own limit
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // The handler may take as long as it needs; readBody and the write below set their own
      // limits.
      stream.expires_never();

      BeastRequest request(stream, buffer, parser);
      const auto& head = parser.get();
      request.method = std::string(head.method_string());
      request.target = std::string(head.target());
      for (const auto& field : head) {
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      }

      Reply reply;
      bool drop = false;
      try {
        reply = co_await handler(request);
      } catch (const DropConnection&) {
        drop = true;
      } catch (...) {
        logging::error(logging::Area::Http, "Requête " + request.method + " sans réponse du service : " +
                                   logging::describe(std::current_exception()));
        reply = Reply{500, {{"Content-Type", "text/plain; charset=utf-8"}}, "Erreur interne."};
      }
      if (drop) {
        unread = false;
        break;
      }
      // A body left unread cannot be skipped safely: the connection ends with this reply.
      const bool keepAlive = head.keep_alive() && parser.is_done() && !closing;
      auto res = toBeast(reply, head.version(), keepAlive);
      stream.expires_after(WRITE_LIMIT);
      auto [wec, wn] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec) break;
      if (!keepAlive) {
        unread = !parser.is_done();
        break;
      }
    }
  } catch (...) {
    logging::warning(logging::Area::Http, "Connexion fermée sur une erreur : " + logging::describe(std::current_exception()));
  }
  beast::error_code ignored;
  // Ends the sending side only: the client sees the end of the reply while its remaining input can
  // still be read.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (unread) {
    // Closing with unread input would reset the connection and could destroy the reply
    // before the client reads it: drain a bounded amount first.
    stream.expires_after(DRAIN_LIMIT);
    char sink[16 * 1024];
    std::size_t drainedBytes = 0;
    while (drainedBytes < DRAIN_BYTES) {
      auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      drainedBytes += rn;
    }
  }
  stream.close();
  // Erased before the check, otherwise the last connection would still count itself and the
  // shutdown callback would not be posted.
  connections.erase(conn);
  checkDrained();
}

Server::Server(asio::io_context& io, Handler handler) : impl_(std::make_shared<Impl>(io, std::move(handler))) {}

Server::~Server() = default;

void Server::listen(const std::string& address, std::uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::make_address(address), port);
  impl_->acceptor.open(endpoint.protocol());
#ifdef _WIN32
  // Without it another program binding with SO_REUSEADDR could take the port over; and
  // SO_REUSEADDR itself would let two engines share it.
  using exclusive = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  impl_->acceptor.set_option(exclusive(true));
#else
  // Elsewhere it only allows a restart while old connections linger in TIME_WAIT.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
}

// After listen with port 0, this is the port the system picked.
std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::start() { asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached); }

void Server::close(std::function<void()> drained) {
  // Set before the sockets are closed, so the coroutines woken by those closures see the shutdown
  // and leave their loops.
  impl_->closing = true;
  impl_->drained = std::move(drained);
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  for (auto& conn : impl_->connections) {
    // The pending read ends with an error and serve then removes its own entry. Busy connections
    // are left to finish their reply.
    if (conn.idle) conn.stream->socket().close(ignored);
  }
  // With no connection open, no serve coroutine is left to report the end, so it is checked here
  // too.
  impl_->checkDrained();
}

std::size_t Server::openConnections() const { return impl_->connections.size(); }

}  // namespace tolvenar::http
