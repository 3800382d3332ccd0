// An editor logging in to the simulated cloud project through a running engine: locally and
// through the portal bridge, what the state, the tray and the bridge then say, and the
// failures a user meets. The engine talks to the simulator over real HTTP (WinHTTP under Wine).

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cloud-sim-thread.hpp"
#include "engine-process.hpp"
#include "http-client.hpp"

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using tolvenar::Json;

// One simulator, one data folder and one engine serve the CloudLogin tests, so the session lives
// on in the engine between tests until SetUp logs out. Requests go through a few static helpers;
// command and bridge also append the reply body to replies_, which the password test searches
// later. The simulator can be told to fail a given cloud path, which lets a test choose where a
// login breaks. The TLS test stands apart: it starts its own engine against UntrustedTls, a local
// server that counts what arrives after the handshake.
const std::string TOKEN(64, 'b');
// Both the engine's portal setting and the Origin header sent by bridge(), which must agree for
// the bridge to answer.
const std::string PORTAL = "https://portail.example.fr";
const std::string EDITOR = "editrice@reseau.test";
// Plain ASCII with no quote or backslash, so JSON writes it unchanged and a byte search would find
// it in a reply or a file.
const std::string PASSWORD = "Mot-de-passe-7f3k!";
const std::string EDITOR_ONLY = "Connectez un compte éditeur.";

// Joins the bytes of the regular files below the folder, with no separator, which is enough to
// show that a text is absent. A missing folder throws and fails the test.
std::string contentsOf(const fs::path& folder) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// Fixture around one long-lived engine. Starting a process for each test would be slow to no gain,
// but it means that a test must not count on a fresh engine, just on being logged out.
class CloudLogin : public ::testing::Test {
 protected:
  // The simulator comes first because the engine's settings need its address.
  static void SetUpTestSuite() {
    sim_ = new tolvenar::cloudsim::CloudSimThread([](tolvenar::cloudsim::CloudSim& sim) {
      sim.addAccount({EDITOR, PASSWORD, {"editor"}});
      // Same password as the editor, so this account passes the password check and is refused for
      // its role alone.
      sim.addAccount({"lectrice@reseau.test", PASSWORD, {"viewer"}});
    });
    data_ = new TempDir();
    engine_ = new EngineProcess(data_->path(), {{"TOLVENAR_TRAY_TOKEN", TOKEN},
                                                {"TOLVENAR_PORTAL_ORIGIN", PORTAL},
                                                {"TOLVENAR_SUPABASE_URL", sim_->baseUrl()},
                                                {"TOLVENAR_SUPABASE_KEY", "sb_publishable_simulation"}});
  }
  // The engine goes first: it still uses the folder and may still call the simulator.
  static void TearDownTestSuite() {
    delete engine_;
    delete data_;
    delete sim_;
  }
  // The logout must answer 200 even when nobody is logged in, as before the first test. A failed
  // ASSERT here makes GoogleTest skip the test body.
  void SetUp() override { ASSERT_EQ(command("/api/commercial/logout").status, 200); }

  static std::uint16_t port() { return engine_->port(); }
  static HttpResponse command(const std::string& path, const std::string& body = "{}") {
    const HttpResponse reply = postJson(port(), path, body);
    replies_ += reply.body;
    return reply;
  }
  static HttpResponse login(const std::string& email, const std::string& password) {
    return command("/api/commercial/login", Json{{"email", email}, {"password", password}}.dump());
  }
  // Replies from here are not added to replies_; a test that wants them searched adds them itself.
  static HttpResponse tray(const std::string& path) {
    HttpRequest request;
    request.target = path;
    request.headers = {{"X-Tolvenar-Tray", TOKEN}};
    return send(port(), request);
  }
  // Asks the tray for the pairing code on each call, so one bridge call is two requests and also
  // depends on the tray token being accepted.
  static HttpResponse bridge(const std::string& method, const std::string& path, const std::string& body = "") {
    HttpRequest request;
    request.method = method;
    request.target = path;
    request.headers = {{"X-Tolvenar-Pair", tray("/tray/status").json()["code"]}, {"Origin", PORTAL}};
    if (method == "POST") request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
    const HttpResponse reply = send(port(), request);
    replies_ += reply.body;
    return reply;
  }
  static bool connected() { return get(port(), "/api/state").json()["cloudConnected"] == Json(true); }
  // Goes to the simulator's port, not the engine's. The ASSERT returns from this helper only, so
  // the calling test continues after a failure.
  static void fault(const Json& fault) {
    ASSERT_EQ(postJson(sim_->port(), "/__sim/faults", fault.dump()).status, 200);
  }

  // Static because GoogleTest builds a new fixture object for each test, while these must last for
  // the whole suite.
  static inline tolvenar::cloudsim::CloudSimThread* sim_ = nullptr;
  static inline TempDir* data_ = nullptr;
  static inline EngineProcess* engine_ = nullptr;
  // Grows from test to test. In the default order the password test therefore also searches the
  // replies of the tests above it; run alone, it has just its own.
  static inline std::string replies_;
};

TEST_F(CloudLogin, LocalLoginOpensTheBridgeAndLogoutClosesIt) {
  EXPECT_FALSE(connected());
  EXPECT_EQ(tray("/tray/status").json()["connected"], false);
  // The pairing code and the origin are right here, so the refusal comes from the missing editor
  // session.
  EXPECT_EQ(bridge("GET", "/bridge/api/state").error(), EDITOR_ONLY);

  const HttpResponse in = login(EDITOR, PASSWORD);
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(in.json(), (Json{{"connected", true}, {"email", EDITOR}}));
  EXPECT_TRUE(connected());
  EXPECT_EQ(tray("/tray/status").json()["connected"], true);
  EXPECT_EQ(bridge("GET", "/bridge/status").json()["connected"], true);
  const HttpResponse state = bridge("GET", "/bridge/api/state");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.json()["cloudConnected"], true);

  const HttpResponse out = command("/api/commercial/logout");
  EXPECT_EQ(out.json(), (Json{{"message", "Déconnecté."}}));
  EXPECT_FALSE(connected());
  EXPECT_EQ(tray("/tray/status").json()["connected"], false);
  const HttpResponse closed = bridge("GET", "/bridge/api/state");
  EXPECT_EQ(closed.status, 403);
  EXPECT_EQ(closed.error(), EDITOR_ONLY);
}

TEST_F(CloudLogin, ThePortalLogsInThroughTheBridge) {
  // The login path has to be open on the bridge while the state path is still refused, or the
  // portal could never start a session.
  const HttpResponse in = bridge("POST", "/bridge/api/commercial/login", Json{{"email", EDITOR}, {"password", PASSWORD}}.dump());
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(in.json()["connected"], true);
  EXPECT_EQ(bridge("GET", "/bridge/api/state").status, 200);
  EXPECT_EQ(bridge("POST", "/bridge/api/commercial/logout", "{}").json()["message"], "Déconnecté.");
  EXPECT_EQ(bridge("GET", "/bridge/api/state").error(), EDITOR_ONLY);
}

// Each failure reaches the user with its own text, leaves no session, even after an earlier
// one, and leaves the engine serving.
TEST_F(CloudLogin, FailedLoginsSayWhyAndLeaveNoSession) {
  struct Case {
    std::string email;
    std::string password;
    Json fault;  // null: none
    std::string error;
    bool prefix = false;
  };
  // The rows fail at different points: the password, the role, then faults on the token path and
  // on the members path. An empty email and password must get the cloud's answer, not a different
  // local one.
  const Case cases[] = {
      {EDITOR, "mauvais", nullptr, "Supabase (400) : Invalid login credentials"},
      {"lectrice@reseau.test", PASSWORD, nullptr, "Ton compte ne dispose pas du droit éditeur Vestral."},
      {"", "", nullptr, "Supabase (400) : Invalid login credentials"},
      {EDITOR, PASSWORD, Json{{"path", "/auth/v1/token"}, {"status", 429}, {"message", "quota"}},
       "Supabase (429) : quota"},
      {EDITOR, PASSWORD, Json{{"path", "/rest/v1/zqt_vl_members"}, {"status", 503}, {"message", "indisponible"}},
       "Supabase (503) : indisponible"},
      // The connection closes before any answer: the transport's own French text.
      {EDITOR, PASSWORD, Json{{"path", "/auth/v1/token"}, {"kind", "close"}}, "Connexion ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // A good login comes before the fault is set, so there is a session for the failed login to
    // clear. It also needs the previous row's fault to be spent: after the 429 row, this login
    // must give 200 again.
    ASSERT_EQ(login(EDITOR, PASSWORD).status, 200);
    if (!c.fault.is_null()) fault(c.fault);
    const HttpResponse reply = login(c.email, c.password);
    EXPECT_NE(reply.status, 200);
    if (c.prefix) {
      // rfind with position 0 looks at the start of the text only, so 0 means that the error
      // begins with the expected words.
      EXPECT_EQ(reply.error().rfind(c.error, 0), 0u) << reply.error();
    } else {
      EXPECT_EQ(reply.error(), c.error);
    }
    EXPECT_FALSE(connected());
    EXPECT_EQ(bridge("GET", "/bridge/api/state").error(), EDITOR_ONLY);
  }
}

TEST_F(CloudLogin, ThePasswordIsInNoReplyOutputOrFile) {
  // A refused login is tried as well, since an error text could quote what was sent.
  EXPECT_NE(login("inconnue@reseau.test", PASSWORD).status, 200);
  ASSERT_EQ(login(EDITOR, PASSWORD).status, 200);
  ASSERT_EQ(bridge("POST", "/bridge/api/commercial/login", Json{{"email", EDITOR}, {"password", PASSWORD}}.dump()).status,
            200);
  // These three replies bypass the recording helpers, so they are added by hand before the search.
  replies_ += get(port(), "/api/state").body + get(port(), "/api/diagnostic").body + tray("/tray/status").body;
  EXPECT_EQ(replies_.find(PASSWORD), std::string::npos);
  EXPECT_EQ(engine_->output().find(PASSWORD), std::string::npos);
  EXPECT_EQ(engine_->errors().find(PASSWORD), std::string::npos);
  EXPECT_EQ(contentsOf(data_->path()).find(PASSWORD), std::string::npos);
}

// A TLS server on this computer whose certificate no system trusts: it counts the requests
// that reach it through a completed handshake.
class UntrustedTls {
 public:
  // Makes a fresh key and certificate in the folder, which must exist, then listens on a free
  // port. When the constructor returns, clients can connect.
  explicit UntrustedTls(const fs::path& folder) : tls_(boost::asio::ssl::context::tls_server), acceptor_(io_) {
    const fs::path key = folder / "cle.pem";
    const fs::path cert = folder / "certificat.pem";
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
                                "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                key.string() + "' -out '" + cert.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make the test certificate");
    tls_.use_certificate_chain_file(cert.string());
    tls_.use_private_key_file(key.string(), boost::asio::ssl::context::pem);
    // Port 0 lets the system choose a free port, which port() reads back.
    const boost::asio::ip::tcp::endpoint local(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(local.protocol());
    acceptor_.bind(local);
    acceptor_.listen();
    // Queued before the thread starts: io_.run() returns at once when it has no work.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() ends run() even with an accept pending. The join must follow, because destroying a
  // thread that is still joinable ends the process.
  ~UntrustedTls() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int requests() const { return requests_; }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      // The handlers share the stream, so it lives as long as one is pending and the connection
      // closes after the last.
      auto stream = std::make_shared<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>(std::move(socket), tls_);
      // WinHTTP completes the handshake and then judges the certificate: what counts is that no
      // byte of a request follows.
      stream->async_handshake(boost::asio::ssl::stream_base::server, [this, stream](boost::system::error_code failed) {
        if (failed) return;
        auto buffer = std::make_shared<std::array<char, 1024>>();
        stream->async_read_some(boost::asio::buffer(*buffer),
                                [this, stream, buffer](boost::system::error_code, std::size_t size) {
                                  // A client that leaves after the handshake gives a size of 0 and
                                  // is not counted. There is one read per connection, so a long
                                  // request still counts once.
                                  if (size > 0) ++requests_;
                                });
      });
      // Queues the next accept without waiting for this handshake, so a client that retries is
      // served too.
      accept();
    });
  }

  // Declared before the acceptor that uses it, hence built earlier and destroyed later.
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Raised on the server thread and read by the test's thread.
  std::atomic<int> requests_ = 0;
  std::thread thread_;
};

// A project behind a certificate that is not trusted (OpenSSL's store on Linux, WinHTTP's on
// Windows): the login fails with the engine's own text and the password never leaves.
TEST(CloudTls, AnUntrustedCertificateRefusesTheLoginBeforeAnyRequest) {
  TempDir data;
  UntrustedTls front(data.path());
  const std::string address = "https://127.0.0.1:" + std::to_string(front.port());
  // A subfolder, so the engine's workspace stays apart from the key and certificate files.
  EngineProcess engine(data.path() / "workspace", {{"TOLVENAR_SUPABASE_URL", address},
                                                   {"TOLVENAR_SUPABASE_KEY", "sb_publishable_simulation"},
                                                   {"TOLVENAR_TRAY_TOKEN", TOKEN}});
  const HttpResponse reply = postJson(engine.port(), "/api/commercial/login",
                                      Json{{"email", EDITOR}, {"password", PASSWORD}}.dump());
  EXPECT_EQ(reply.status, 400);
  // WinHTTP's code, when there is one, comes before the advice.
  EXPECT_EQ(reply.error().rfind("Connexion sécurisée refusée avec 127.0.0.1", 0), 0u) << reply.error();
  EXPECT_NE(reply.error().find("certificat non reconnu"), std::string::npos) << reply.error();
  EXPECT_EQ(front.requests(), 0);
  EXPECT_EQ(get(engine.port(), "/api/state").json()["cloudConnected"], false);
}

}  // namespace
}  // namespace testing_support
