// The cloud's HTTP client against servers in this process: plain HTTP on the loopback (also
// under Wine, through WinHTTP) and, on Linux, TLS with certificates made for the test.

#include "platform/https.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <optional>

#ifndef _WIN32
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <cstdlib>
#include <fstream>

#include "platform/platform.hpp"
#endif

namespace tolvenar::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Kind = TransportError::Kind;

constexpr auto withError = asio::as_tuple(asio::use_awaitable);

// What the server does with one request: the raw bytes to send back, then it closes; none
// keeps the connection open without a word.
using Respond = std::function<std::optional<std::string>(const std::string& request)>;

std::string answer(int status, const std::string& body, const std::string& extra = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra + "Connection: close\r\n\r\n" + body;
}

template <class Stream>
asio::awaitable<std::optional<std::string>> readRequest(Stream& stream) {
  std::string data;
  auto [headError, headSize] = co_await asio::async_read_until(stream, asio::dynamic_buffer(data), "\r\n\r\n", withError);
  if (headError) co_return std::nullopt;
  std::size_t length = 0;
  const std::size_t at = data.find("Content-Length: ");
  if (at != std::string::npos && at < headSize) length = std::stoul(data.substr(at + 16));
  if (data.size() < headSize + length) {
    auto [bodyError, bodySize] =
        co_await asio::async_read(stream, asio::dynamic_buffer(data), asio::transfer_exactly(headSize + length - data.size()),
                                  withError);
    (void)bodySize;
    if (bodyError) co_return std::nullopt;
  }
  co_return data;
}

// A one-request-per-connection server on 127.0.0.1, plain or TLS.
class Server {
 public:
#ifndef _WIN32
  Server(asio::io_context& io, Respond respond, asio::ssl::context* tls = nullptr)
      : io_(io), tls_(tls), acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), respond_(std::move(respond)) {
#else
  Server(asio::io_context& io, Respond respond)
      : io_(io), acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), respond_(std::move(respond)) {
#endif
    asio::co_spawn(io_, accept(), asio::detached);
  }
  ~Server() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const std::vector<std::string>& requests() const { return requests_; }
  int connections() const { return connections_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(withError);
      if (error) co_return;
      ++connections_;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  template <class Stream>
  asio::awaitable<void> converse(Stream& stream) {
    auto request = co_await readRequest(stream);
    if (!request) co_return;
    requests_.push_back(*request);
    const auto reply = respond_(*request);
    if (!reply) {
      asio::steady_timer forever(io_, 1h);
      co_await forever.async_wait(withError);
      co_return;
    }
    co_await asio::async_write(stream, asio::buffer(*reply), withError);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
#ifndef _WIN32
    if (tls_) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
      auto [handshakeError] = co_await stream.async_handshake(asio::ssl::stream_base::server, withError);
      if (handshakeError) co_return;
      co_await converse(stream);
      boost::system::error_code ignored;
      stream.lowest_layer().close(ignored);
      co_return;
    }
#endif
    co_await converse(socket);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::io_context& io_;
#ifndef _WIN32
  asio::ssl::context* tls_ = nullptr;
#endif
  tcp::acceptor acceptor_;
  Respond respond_;
  std::vector<std::string> requests_;
  int connections_ = 0;
};

// Runs one request to its end on the test's loop.
struct Outcome {
  std::optional<HttpsReply> reply;
  std::optional<Kind> failure;
  std::string message;
};

Outcome run(asio::io_context& io, HttpsClient& client, HttpsRequest request) {
  Outcome out;
  bool done = false;
  asio::co_spawn(io, client.send(std::move(request)), [&](std::exception_ptr e, HttpsReply reply) {
    done = true;
    if (!e) {
      out.reply = std::move(reply);
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const TransportError& failure) {
      out.failure = failure.kind();
      out.message = failure.what();
    }
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  return out;
}

std::string url(const Server& server, const std::string& path = "/") {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

TEST(HttpsAddress, OnlyHttpsOrLoopbackHttp) {
  const auto t = parseHttpsUrl("HTTPS://Projet.Supabase.co/rest/v1/zqt_vl_stores?select=id#x");
  EXPECT_TRUE(t.secure);
  EXPECT_EQ(t.host, "projet.supabase.co");
  EXPECT_EQ(t.port, 443);
  EXPECT_EQ(t.target, "/rest/v1/zqt_vl_stores?select=id");
  EXPECT_EQ(parseHttpsUrl("http://[::1]:3786").target, "/");
  EXPECT_EQ(parseHttpsUrl("http://[::1]:3786").host, "::1");
  EXPECT_EQ(parseHttpsUrl("http://127.0.0.1:3786?a=b").target, "/?a=b");
  EXPECT_EQ(parseHttpsUrl("http://localhost:3786/x").port, 3786);

  for (const char* refused : {"http://projet.supabase.co/", "http://127.0.0.1.evil.example/", "http://127.1/",
                              "ftp://127.0.0.1/", "https://user:pw@projet.supabase.co/", "https://:443/",
                              "https://projet.supabase.co:0/", "https://projet.supabase.co:65536/",
                              "https://projet.supabase.co/a b", "https://projet.supabase.co/\r\nX: y", "projet.supabase.co"}) {
    try {
      parseHttpsUrl(refused);
      ADD_FAILURE() << refused;
    } catch (const TransportError& e) {
      EXPECT_EQ(e.kind(), Kind::Address) << refused;
      EXPECT_EQ(std::string(e.what()).find("supabase"), std::string::npos) << "the address is never echoed";
    }
  }
}

TEST(HttpsAddress, TransportTextsAreFrenchAndNeverReadAsAnExpiredLogin) {
  for (const Kind kind : {Kind::Address, Kind::Resolve, Kind::Connect, Kind::Certificate, Kind::Timeout,
                          Kind::Interrupted, Kind::TooLarge}) {
    const std::string text = transportMessage(kind, "projet.supabase.co", "WinHTTP 12002");
    EXPECT_EQ(text.back(), '.');
    EXPECT_NE(text.find("(code WinHTTP 12002)"), std::string::npos) << text;
    for (const char* word : {"expir", "token", "quota", "Supabase ("}) EXPECT_EQ(text.find(word), std::string::npos) << text;
  }
  EXPECT_EQ(transportMessage(Kind::Timeout, "h"), "Pas de réponse de h dans le délai imparti.");
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(std::string("\xEF\xBB\xBF") + "\"a\";\"b\"\r\n").size(), 64u);
}

TEST(HttpsClient, SendsTheRequestAndReadsAnyStatus) {
  asio::io_context io;
  Server server(io, [](const std::string& request) -> std::optional<std::string> {
    if (request.rfind("GET /moved", 0) == 0) return answer(302, "", "Location: http://127.0.0.1:1/\r\n");
    if (request.rfind("PATCH", 0) == 0) return answer(401, R"({"message":"JWT expired"})");
    return answer(201, "[{\"id\":\"12\"}]");
  });
  HttpsClient client(io);

  HttpsRequest post;
  post.method = "POST";
  post.url = url(server, "/rest/v1/zqt_vl_sales?on_conflict=store_id");
  post.headers = {{"apikey", "cle"}, {"Prefer", "return=minimal"}, {"Content-Type", "application/json"}};
  post.body = R"([{"store_id":"12","ca_cents":1050}])";
  const auto created = run(io, client, post);
  ASSERT_TRUE(created.reply) << created.message;
  EXPECT_EQ(created.reply->status, 201);
  EXPECT_EQ(created.reply->body, "[{\"id\":\"12\"}]");
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string& sent = server.requests()[0];
  EXPECT_EQ(sent.rfind("POST /rest/v1/zqt_vl_sales?on_conflict=store_id HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("Prefer: return=minimal\r\n"), std::string::npos);
  EXPECT_NE(sent.find("apikey: cle\r\n"), std::string::npos);
  EXPECT_EQ(sent.substr(sent.size() - post.body.size()), post.body);

  HttpsRequest patch{.method = "PATCH", .url = url(server, "/x"), .body = "{}"};
  const auto refused = run(io, client, patch);
  ASSERT_TRUE(refused.reply);
  EXPECT_EQ(refused.reply->status, 401);

  // A redirect is an answer like any other: never followed.
  const auto moved = run(io, client, HttpsRequest{.url = url(server, "/moved")});
  ASSERT_TRUE(moved.reply);
  EXPECT_EQ(moved.reply->status, 302);
  EXPECT_EQ(server.connections(), 3);
}

TEST(HttpsClient, TransportFailuresHaveTheirKind) {
  asio::io_context io;
  Server server(io, [](const std::string& request) -> std::optional<std::string> {
    if (request.rfind("GET /silent", 0) == 0) return std::nullopt;
    if (request.rfind("GET /cut", 0) == 0) return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
    if (request.rfind("GET /nothing", 0) == 0) return "";
    return answer(200, std::string(2048, 'x'));
  });
  HttpsClient client(io);

  const auto start = std::chrono::steady_clock::now();
  const auto silent = run(io, client, HttpsRequest{.url = url(server, "/silent"), .deadline = 300ms});
  EXPECT_EQ(silent.failure, Kind::Timeout) << silent.message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  const auto cut = run(io, client, HttpsRequest{.url = url(server, "/cut")});
  EXPECT_EQ(cut.failure, Kind::Interrupted) << cut.message;
  const auto nothing = run(io, client, HttpsRequest{.url = url(server, "/nothing")});
  EXPECT_EQ(nothing.failure, Kind::Interrupted) << nothing.message;

  const auto large = run(io, client, HttpsRequest{.url = url(server, "/large"), .replyLimit = 1024});
  EXPECT_EQ(large.failure, Kind::TooLarge) << large.message;
  const auto fits = run(io, client, HttpsRequest{.url = url(server, "/large"), .replyLimit = 4096});
  ASSERT_TRUE(fits.reply) << fits.message;
  EXPECT_EQ(fits.reply->body.size(), 2048u);

  // A port nobody listens on.
  std::uint16_t closedPort = 0;
  {
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = probe.local_endpoint().port();
  }
  const auto refused = run(io, client, HttpsRequest{.url = "http://127.0.0.1:" + std::to_string(closedPort) + "/"});
  EXPECT_EQ(refused.failure, Kind::Connect) << refused.message;

  // A header that would add another one is refused before anything is sent.
  const std::size_t before = server.requests().size();
  const auto injected =
      run(io, client, HttpsRequest{.url = url(server, "/"), .headers = {{"Authorization", "Bearer a\r\nX-Admin: 1"}}});
  EXPECT_EQ(injected.failure, Kind::Address);
  EXPECT_EQ(server.requests().size(), before);
}

#ifndef _WIN32

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr newKey() { return KeyPtr(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `names` (a subjectAltName list), valid from `from` to `to` seconds from now;
// self-signed CA when there is no issuer.
CertPtr makeCertificate(EVP_PKEY* key, const std::string& subject, const std::string& names, X509* issuer,
                        EVP_PKEY* issuerKey, long from = -3600, long to = 86400) {
  static long serial = 1;
  CertPtr cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), to);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  if (names.empty()) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_subject_alt_name, names.c_str());
  }
  X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

int recordServerName(SSL* ssl, int*, void* arg) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  *static_cast<std::string*>(arg) = name ? name : "";
  return SSL_TLSEXT_ERR_OK;
}

// A CA trusted through SSL_CERT_FILE for the test's clients, and a server context per certificate.
class HttpsTls : public ::testing::Test {
 protected:
  void SetUp() override {
    caKey_ = std::make_unique<KeyPtr>(newKey());
    ca_ = std::make_unique<CertPtr>(makeCertificate(caKey_->get(), "Autorite de test Tolvenar", "", nullptr, nullptr));
    caFile_ = fs::temp_directory_path() / ("tolvenar-ca-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(caFile_) << pem(ca_->get());
    const char* previous = std::getenv("SSL_CERT_FILE");
    if (previous) previous_ = previous;
    ::setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
  }
  void TearDown() override {
    if (previous_) {
      ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    fs::remove(caFile_);
  }

  // A server context whose certificate is signed by `issuer` (the test CA by default).
  std::unique_ptr<asio::ssl::context> serverContext(const std::string& names, long from = -3600, long to = 86400,
                                                    X509* issuer = nullptr, EVP_PKEY* issuerKey = nullptr) {
    KeyPtr key = newKey();
    CertPtr cert = makeCertificate(key.get(), "serveur", names, issuer ? issuer : ca_->get(),
                                   issuerKey ? issuerKey : caKey_->get(), from, to);
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX_use_certificate(context->native_handle(), cert.get());
    SSL_CTX_use_PrivateKey(context->native_handle(), key.get());
    SSL_CTX_set_tlsext_servername_callback(context->native_handle(), &recordServerName);
    SSL_CTX_set_tlsext_servername_arg(context->native_handle(), &serverName_);
    return context;
  }

  std::unique_ptr<KeyPtr> caKey_;
  std::unique_ptr<CertPtr> ca_;
  fs::path caFile_;
  std::optional<std::string> previous_;
  std::string serverName_;
};

Respond hello = [](const std::string&) -> std::optional<std::string> { return answer(200, "bonjour"); };

TEST_F(HttpsTls, TrustedCertificateForTheNameIsServedWithSni) {
  asio::io_context io;
  auto tls = serverContext("DNS:localhost,IP:127.0.0.1");
  Server server(io, hello, tls.get());
  HttpsClient client(io);
  const auto byName = run(io, client, HttpsRequest{.url = "https://localhost:" + std::to_string(server.port()) + "/a"});
  ASSERT_TRUE(byName.reply) << byName.message;
  EXPECT_EQ(byName.reply->body, "bonjour");
  EXPECT_EQ(serverName_, "localhost");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find("Host: localhost:" + std::to_string(server.port())), std::string::npos);

  const auto byAddress = run(io, client, HttpsRequest{.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/"});
  ASSERT_TRUE(byAddress.reply) << byAddress.message;
}

TEST_F(HttpsTls, UntrustedWrongNameOrExpiredCertificatesAreRefusedBeforeAnyRequest) {
  KeyPtr otherKey = newKey();
  CertPtr otherCa = makeCertificate(otherKey.get(), "Autre autorite", "", nullptr, nullptr);
  struct Case {
    const char* what;
    std::unique_ptr<asio::ssl::context> tls;
  };
  std::vector<Case> cases;
  cases.push_back({"unknown CA", serverContext("DNS:localhost", -3600, 86400, otherCa.get(), otherKey.get())});
  cases.push_back({"wrong name", serverContext("DNS:autre.example")});
  cases.push_back({"expired", serverContext("DNS:localhost", -7200, -3600)});
  for (auto& c : cases) {
    asio::io_context io;
    Server server(io, hello, c.tls.get());
    HttpsClient client(io);
    const auto outcome = run(io, client, HttpsRequest{.url = "https://localhost:" + std::to_string(server.port()) + "/"});
    EXPECT_EQ(outcome.failure, Kind::Certificate) << c.what << ": " << outcome.message;
    EXPECT_EQ(outcome.message, "Connexion sécurisée refusée avec localhost : certificat non reconnu.") << c.what;
    EXPECT_TRUE(server.requests().empty()) << c.what;
  }
}

#endif

}  // namespace
}  // namespace tolvenar::platform
