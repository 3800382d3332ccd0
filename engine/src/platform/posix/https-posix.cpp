// HTTPS with Boost.Beast over OpenSSL: the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR
// respected), SNI, the host name checked against the certificate, one deadline for the whole
// exchange.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <functional>
#include <map>

#include "platform/https.hpp"

namespace tolvenar::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Kind = TransportError::Kind;

namespace {

// Operations return their error code in a tuple instead of throwing, so each step can turn it into
// its own kind of TransportError.
constexpr auto withError = asio::as_tuple(asio::use_awaitable);

// What the exchange and its watchdog share: the watchdog closes the socket at the deadline,
// which ends whatever operation is pending.
template <class Stream>
struct Exchange {
  tcp::resolver resolver;
  Stream stream;
  asio::steady_timer timer;
  // Lets fail tell an expired deadline from a connection that broke: both reach the pending
  // operation as an error.
  bool timedOut = false;

  template <class... StreamArgs>
  explicit Exchange(asio::any_io_executor ex, StreamArgs&&... args)
      : resolver(ex), stream(ex, std::forward<StreamArgs>(args)...), timer(ex) {}

  tcp::socket& socket() { return beast::get_lowest_layer(stream).socket(); }
};

// Exchanges under way, so that destroying the client can cut them.
struct Cutters {
  // Key of the next exchange. Numbers are not reused, so an ending exchange removes its own entry
  // and no other.
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::function<void()>> all;
};

// Covers both phases, since the caller does not know which one is pending: the cancel ends name
// resolution, and the close ends connecting, the handshake, writing or reading.
template <class Stream>
void cut(Exchange<Stream>& exchange) {
  exchange.resolver.cancel();
  boost::system::error_code ignored;
  exchange.socket().close(ignored);
}

template <class Stream>
void armWatchdog(const std::shared_ptr<Exchange<Stream>>& exchange, std::chrono::milliseconds deadline) {
  exchange->timer.expires_after(deadline);
  // The handler shares ownership of the exchange, so the object still exists when the timer fires.
  // A cancelled timer arrives with an error and does nothing.
  exchange->timer.async_wait([exchange](const boost::system::error_code& ec) {
    if (ec) return;
    exchange->timedOut = true;
    cut(*exchange);
  });
}

template <class Stream>
[[noreturn]] void fail(const Exchange<Stream>& exchange, Kind kind, const std::string& host) {
  // The deadline wins over the step that failed: a read cut by the watchdog would be Interrupted
  // but is shown as Timeout. An exchange cut by the client's destruction keeps the kind of its
  // step.
  const Kind shown = exchange.timedOut ? Kind::Timeout : kind;
  throw TransportError(shown, transportMessage(shown, host));
}

// An IPv6 host gets its brackets back, and the port appears only when it is not the scheme's
// default: "::1" on port 8080 gives "[::1]:8080", while a secure target on 443 gives the host
// alone.
std::string hostHeader(const HttpsTarget& target) {
  std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  const std::uint16_t defaultPort = target.secure ? 443 : 80;
  if (target.port != defaultPort) host += ":" + std::to_string(target.port);
  return host;
}

http::request<http::string_body> buildRequest(const HttpsRequest& request, const HttpsTarget& target) {
  http::request<http::string_body> out;
  const http::verb verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) {
    // A method Beast has no constant for is sent with the caller's own text.
    out.method_string(request.method);
  } else {
    out.method(verb);
  }
  out.target(target.target);
  out.version(11);
  out.set(http::field::host, hostHeader(target));
  out.set(http::field::user_agent, "Tolvenar-moteur");
  out.set(http::field::connection, "close");
  // set replaces a header of the same name, so a caller's value overrides the Host, User-Agent and
  // Connection set above.
  for (const auto& [name, value] : request.headers) out.set(name, value);
  // An empty POST or PUT still goes through prepare_payload, which gives it Content-Length: 0.
  // This comes after the caller's headers, so the length sent is that of the actual body.
  if (!request.body.empty() || verb == http::verb::post || verb == http::verb::patch || verb == http::verb::put) {
    out.body() = request.body;
    out.prepare_payload();
  }
  return out;
}

bool isAddress(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Runs one exchange from resolving to the full reply; any failing step leaves through fail.
// `request` and `target` are references into the frame of send, which stays suspended until this
// ends.
template <class Stream>
asio::awaitable<HttpsReply> exchangeOn(std::shared_ptr<Exchange<Stream>> exchange, std::shared_ptr<Cutters> cutters,
                                       const HttpsRequest& request, const HttpsTarget& target, bool secure) {
  const std::string& host = target.host;
  armWatchdog(exchange, request.deadline);
  const std::uint64_t id = cutters->next++;
  // The entry holds a weak reference, so the registry does not prolong the life of an exchange.
  cutters->all.emplace(id, [weak = std::weak_ptr<Exchange<Stream>>(exchange)] {
    if (auto e = weak.lock()) cut(*e);
  });
  // Undoes the registration on every way out, a thrown error included. A timer left running would
  // keep the exchange alive until its deadline.
  struct Disarm {
    Exchange<Stream>& e;
    Cutters& c;
    std::uint64_t id;
    ~Disarm() {
      e.timer.cancel();
      c.all.erase(id);
    }
  } disarm{*exchange, *cutters, id};

  const std::string port = std::to_string(target.port);
  auto [resolveError, endpoints] = co_await exchange->resolver.async_resolve(host, port, withError);
  if (resolveError) fail(*exchange, Kind::Resolve, host);

  auto [connectError, endpoint] = co_await asio::async_connect(exchange->socket(), endpoints, withError);
  (void)endpoint;
  if (connectError) fail(*exchange, Kind::Connect, host);

  // A plain tcp_stream has no handshake or native handle, so this block must not be compiled for
  // it.
  if constexpr (std::is_same_v<Stream, ssl::stream<beast::tcp_stream>>) {
    if (secure) {
      SSL* handle = exchange->stream.native_handle();
      // The expected identity is set before the handshake, which is when the certificate is
      // checked. An address is compared with the IP entries of the certificate.
      if (isAddress(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str());
      } else {
        // SNI carries host names only, so it is sent in this branch alone. It lets the server
        // choose its certificate; the next call makes OpenSSL check the name in it.
        SSL_set_tlsext_host_name(handle, host.c_str());
        SSL_set1_host(handle, host.c_str());
      }
      auto [handshakeError] = co_await exchange->stream.async_handshake(ssl::stream_base::client, withError);
      if (handshakeError) fail(*exchange, Kind::Certificate, host);
    }
  }

  auto message = buildRequest(request, target);
  auto [writeError, written] = co_await http::async_write(exchange->stream, message, withError);
  (void)written;
  if (writeError) fail(*exchange, Kind::Interrupted, host);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(request.replyLimit);
  auto [readError, read] = co_await http::async_read(exchange->stream, buffer, parser, withError);
  (void)read;
  // Tested before the general case, which would report an oversized answer as a broken connection.
  if (readError == http::error::body_limit) fail(*exchange, Kind::TooLarge, host);
  if (readError) fail(*exchange, Kind::Interrupted, host);

  boost::system::error_code ignored;
  exchange->socket().close(ignored);
  HttpsReply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  reply.body = std::move(parser.get().body());
  // A reply without a Date header gives an empty string.
  reply.date = std::string(parser.get()[http::field::date]);
  co_return reply;
}

}  // namespace

struct HttpsClient::Impl {
  asio::io_context& io;
  ssl::context tls{ssl::context::tls_client};
  // Shared with the running exchanges, whose cleanup may come after the client is gone.
  std::shared_ptr<Cutters> cutters = std::make_shared<Cutters>();

  explicit Impl(asio::io_context& context) : io(context) {
    // With the older protocols switched off, the handshake needs TLS 1.2 or later.
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    tls.set_default_verify_paths();
    // Without it an OpenSSL client completes the handshake even when the certificate fails
    // verification.
    tls.set_verify_mode(ssl::verify_peer);
  }
};

HttpsClient::HttpsClient(asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {}
HttpsClient::~HttpsClient() {
  // Moved out first, so the map is not being walked while exchanges remove their entries; erasing
  // an id that is no longer there does nothing.
  auto all = std::move(impl_->cutters->all);
  for (auto& [id, cutNow] : all) cutNow();
}

asio::awaitable<HttpsReply> HttpsClient::send(HttpsRequest request) {
  const HttpsTarget target = parseHttpsUrl(request.url);
  checkHeaders(request.headers);
  // Keeps the TLS context and the registry alive if the client is destroyed while this request is
  // suspended.
  auto impl = impl_;
  auto executor = co_await asio::this_coro::executor;
  if (target.secure) {
    auto exchange = std::make_shared<Exchange<ssl::stream<beast::tcp_stream>>>(executor, impl->tls);
    HttpsReply reply = co_await exchangeOn(exchange, impl->cutters, request, target, true);
    co_return reply;
  }
  // Plain HTTP, which parseHttpsUrl accepts for loopback hosts only.
  auto exchange = std::make_shared<Exchange<beast::tcp_stream>>(executor);
  HttpsReply reply = co_await exchangeOn(exchange, impl->cutters, request, target, false);
  co_return reply;
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  unsigned int size = 0;
  // EVP_Digest returns 1 on success. The size is checked as well, so a partly filled array is
  // never returned as a digest.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 || size != out.size()) {
    throw std::runtime_error("Empreinte SHA-256 indisponible.");
  }
  return out;
}

}  // namespace tolvenar::platform
