#pragma once

// The engine's HTTP client for the cloud: HTTPS with the system's trust store, or plain HTTP
// to this computer only (the simulators). One request, one connection, no redirect followed.
// OpenSSL through Boost.Beast on POSIX, WinHTTP on Windows.

#include <boost/asio/awaitable.hpp>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tolvenar::platform {

struct HttpsRequest {
  std::string method = "GET";
  std::string url;  // https://host[:port]/path?query, or http:// on a loopback host
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // For the whole exchange: resolving, connecting, the TLS handshake, sending and reading.
  std::chrono::milliseconds deadline{45000};
  std::size_t replyLimit = 64 * 1024 * 1024;  // bytes of body
};

struct HttpsReply {
  int status = 0;
  std::string body;
  std::string date;  // the reply's Date header as sent, empty when it has none
};

// The request never got a complete answer. The message is the engine's own French text,
// never a system message; a technical code may follow in parentheses.
class TransportError : public std::runtime_error {
 public:
  enum class Kind {
    Address,      // the address is not one the client may call
    Resolve,      // the host name is unknown
    Connect,      // refused or unreachable
    Certificate,  // the TLS handshake failed: certificate refused, wrong name, expired…
    Timeout,      // the deadline passed
    Interrupted,  // the connection broke before the end of the answer
    TooLarge,     // the answer is larger than the limit
  };
  TransportError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The user-facing text of a transport failure towards `host`, with an optional code.
std::string transportMessage(TransportError::Kind kind, std::string_view host, std::string_view code = {});

struct HttpsTarget {
  bool secure = true;
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 443;
  std::string target;  // path and query, at least "/"
};

// Splits an address; fails with TransportError(Address) unless it is https://, or http:// on a
// loopback host (127.x.x.x, localhost, [::1]), without user information.
HttpsTarget parseHttpsUrl(std::string_view url);

// Fails with TransportError(Address) for a header name that is not a token, or a name or value
// holding a line break or a NUL: a reply's text placed in a header must not add headers.
void checkHeaders(const std::vector<std::pair<std::string, std::string>>& headers);

// Sends requests from the event loop, which must outlive the client. Requests may overlap;
// destroying the client cuts those still under way.
class HttpsClient {
 public:
  explicit HttpsClient(boost::asio::io_context& io);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // A reply of any status; fails with TransportError only.
  boost::asio::awaitable<HttpsReply> send(HttpsRequest request);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// SHA-256 of `bytes`, and as 64 lower-case hexadecimal digits.
std::array<unsigned char, 32> sha256(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);

}  // namespace tolvenar::platform
