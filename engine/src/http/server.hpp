#pragma once

// The loopback HTTP/1.1 server, kept behind plain types so that only server.cpp
// compiles Beast. Used by the engine and by the test simulators.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tolvenar::http {

struct Header {
  std::string name;
  std::string value;
};

class Request {
 public:
  virtual ~Request() = default;

  std::string method;  // as sent, e.g. "GET"
  std::string target;  // path and query as sent
  std::vector<Header> headers;

  // First value of a header, the name matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t headerCount(std::string_view name) const;

  // The whole body as UTF-8 text; nullopt as soon as it grows past `maxUnits` UTF-16 units,
  // without reading further. Transport failures are thrown.
  virtual boost::asio::awaitable<std::optional<std::string>> readBody(std::size_t maxUnits) = 0;
};

struct Reply {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  // Replaces a header of the same name (case ignored) or adds it.
  void set(std::string_view name, std::string value);
  std::optional<std::string> header(std::string_view name) const;
};

// Thrown by a handler: the connection closes without any answer (the test simulators play a
// network that breaks).
struct DropConnection {};

using Handler = std::function<boost::asio::awaitable<Reply>(Request&)>;

class Server {
 public:
  Server(boost::asio::io_context& io, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; throws boost::system::system_error (address_in_use and the like).
  void listen(const std::string& address, std::uint16_t port);
  std::uint16_t port() const;

  // Starts accepting connections on the event loop.
  void start();

  // Stops accepting and closes idle connections; requests in progress are answered, then
  // their connections close. `drained` runs once, when no connection remains.
  void close(std::function<void()> drained);

  std::size_t openConnections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvenar::http
