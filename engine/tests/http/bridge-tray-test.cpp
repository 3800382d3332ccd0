// The tray API and the portal bridge over real HTTP, against a running engine.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <iterator>
#include <thread>

#include "engine-process.hpp"
#include "http-client.hpp"

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A well-formed token is 64 lowercase hexadecimal characters; the tests below show that an
// upper-case or shorter one disables the tray API.
const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string PORTAL = "https://portail.example.fr";
const std::string ALT_PORTAL = "https://alt.example.fr";

std::string slurp(const fs::path& p) {
  // Binary mode keeps line ends as they are, so the pairing file is compared byte for byte.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The environment a connector would give the engine. The token is a parameter so that a test can
// start an engine with a malformed one.
EngineProcess::Env trayEnv(const fs::path& pairFile, const std::string& token = TOKEN) {
  return {{"TOLVENAR_TRAY_TOKEN", token},
          {"TOLVENAR_PAIR_FILE", pairFile.string()},
          {"TOLVENAR_PORTAL_ORIGIN", PORTAL},
          {"TOLVENAR_PORTAL_ALT_ORIGIN", ALT_PORTAL},
          // No cloud project answers there: nothing leaves this computer.
          {"TOLVENAR_SUPABASE_URL", "http://127.0.0.1:9"}};
}

// Sends a request that carries the valid token. The extra headers are added after it and replace
// nothing, so the refusal tests, which need the token missing or altered, build their requests
// themselves.
HttpResponse tray(std::uint16_t port, const std::string& method, const std::string& path, Headers extra = {}) {
  HttpRequest request;
  request.method = method;
  request.target = path;
  request.headers = {{"X-Tolvenar-Tray", TOKEN}};
  for (auto& h : extra) request.headers.push_back(h);
  return send(port, request);
}

// Speaks as a page of the portal would. An empty origin leaves the header out altogether, and the
// pairing header is left to the caller.
HttpResponse bridge(std::uint16_t port, const std::string& method, const std::string& path, Headers headers,
                    const std::string& origin = PORTAL) {
  HttpRequest request;
  request.method = method;
  request.target = path;
  request.headers = std::move(headers);
  if (!origin.empty()) request.headers.emplace_back("Origin", origin);
  if (method == "POST") request.headers.emplace_back("Content-Type", "application/json");
  return send(port, request);
}

// Gives each test its own engine, started with a valid token and a pairing file in a folder that
// does not exist yet. engine_ is declared last and so destroyed first, before the data folder it
// works in.
class Connected : public ::testing::Test {
 protected:
  void SetUp() override {
    pairFile_ = data_.path() / "connecteur" / "liaison.key";
    engine_ = std::make_unique<EngineProcess>(data_.path() / "workspace", trayEnv(pairFile_));
  }
  std::uint16_t port() const { return engine_->port(); }
  // Asks the engine each time, so after a rotation it gives the new code.
  std::string code() { return tray(port(), "GET", "/tray/status").json()["code"]; }
  std::string ticket() { return tray(port(), "POST", "/tray/ticket").json()["ticket"]; }
  // A one-time ticket travels in the same header as the lasting code; the path decides how it is
  // read.
  HttpResponse pair(const std::string& ticketValue, const std::string& origin = PORTAL) {
    return bridge(port(), "POST", "/bridge/pair", {{"X-Tolvenar-Pair", ticketValue}}, origin);
  }

  TempDir data_;
  fs::path pairFile_;
  std::unique_ptr<EngineProcess> engine_;
};

// A pairing file that cannot be written stops the start, said in French naming the place; the
// system's own words stay in the log beside it.
TEST(PairingFile, ThatCannotBeWrittenStopsTheStartInFrench) {
  TempDir data;
  const fs::path blocker = data.path() / "connecteur";
  // The stream is a temporary, closed at the end of this statement, so the file is on disk before
  // the engine starts. A plain file in the folder's place makes it impossible to create
  // liaison.key below it.
  std::ofstream(blocker) << "un fichier à la place du dossier";
  try {
    EngineProcess engine(data.path() / "workspace", trayEnv(blocker / "liaison.key"));
    FAIL() << "the engine started";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    const auto at = what.find("ERREUR service : ");
    ASSERT_NE(at, std::string::npos) << what;
    // Cuts out the error line alone, because the system's English words may appear elsewhere in
    // the output. Without a line break after it, the rest of the text is taken.
    const std::string line = what.substr(at, what.find('\n', at) - at);
    EXPECT_NE(line.find("« "), std::string::npos) << line;
    EXPECT_NE(line.find("connecteur"), std::string::npos) << line;
    for (const char* english : {"filesystem", "exists", "directory", "No such"}) {
      EXPECT_EQ(line.find(english), std::string::npos) << line;
    }
  }
}

TEST_F(Connected, StatusWhileIdleAndTheCodeInItsPrivateFile) {
  const auto reply = tray(port(), "GET", "/tray/status");
  ASSERT_EQ(reply.status, 200);
  const auto status = reply.json();
  // Comparing the dumped text also fixes the order of the keys, which comparing values might not.
  // The code differs between engines, so it is copied from the reply.
  EXPECT_EQ(status.dump(), tolvenar::Json({{"code", status["code"]}, {"busy", false}, {"connected", false},
                                           {"shutting", false}, {"lastFinished", nullptr}})
                               .dump());
  const std::string code = status["code"];
  EXPECT_EQ(code.size(), 36u);
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(slurp(pairFile_), code);
  // Permission bits are checked only when the engine is not a Windows one: 0600 for the file and
  // 0700 for its folder, so that other accounts can read neither.
  if (!EngineProcess::isWindowsEngine()) {
    struct stat info {};
    ASSERT_EQ(stat(pairFile_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(pairFile_.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  // A connector-started engine keeps its code out of the banner.
  EXPECT_EQ(engine_->output().find("Code de liaison"), std::string::npos);
  EXPECT_EQ(engine_->output().find(code), std::string::npos);
}

TEST_F(Connected, TrayAuthenticationRefusals) {
  const std::string p = std::to_string(port());
  struct Case {
    const char* what;
    Headers headers;
    std::optional<std::string> host;
  };
  // The same token in capitals must fail: the comparison is case-sensitive.
  std::string upper = TOKEN;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each case departs from a valid request in one respect, so the 403 can be put down to it. Even
  // the engine's own address is refused as an Origin, since the tray is no web page, and a correct
  // token sent twice is refused too.
  const Case cases[] = {
      {"no token", {}, "127.0.0.1:" + p},
      {"64 zeros", {{"X-Tolvenar-Tray", std::string(64, '0')}}, "127.0.0.1:" + p},
      {"upper case", {{"X-Tolvenar-Tray", upper}}, "127.0.0.1:" + p},
      {"Origin", {{"X-Tolvenar-Tray", TOKEN}, {"Origin", "http://127.0.0.1:" + p}}, "127.0.0.1:" + p},
      {"localhost", {{"X-Tolvenar-Tray", TOKEN}}, "localhost:" + p},
      {"no Host", {{"X-Tolvenar-Tray", TOKEN}}, std::nullopt},
      {"twice", {{"X-Tolvenar-Tray", TOKEN}, {"X-Tolvenar-Tray", TOKEN}}, "127.0.0.1:" + p},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.target = "/tray/status";
    request.headers = c.headers;
    // An absent host means that no Host header is sent at all, which is not the same as an empty
    // one.
    request.sendHost = c.host.has_value();
    request.host = c.host;
    const auto reply = send(port(), request);
    EXPECT_EQ(reply.status, 403) << c.what;
    EXPECT_EQ(reply.error(), "Accès refusé.") << c.what;
  }
  EXPECT_EQ(tray(port(), "GET", "/tray/status", {{"Origin", ""}}).status, 200);  // empty counts as none
}

TEST_F(Connected, UnknownTrayActions) {
  // The token is valid here, so the answer is 404 and not the 403 above. A known path with the
  // wrong method is treated like an unknown path.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/tray/status"}, {"GET", "/tray/quit"}, {"GET", "/tray/ticket"}, {"POST", "/tray/autre"}}) {
    const auto reply = tray(port(), method, path);
    EXPECT_EQ(reply.status, 404) << method << " " << path;
    EXPECT_EQ(reply.error(), "Action refusée.");
  }
}

TEST_F(Connected, TicketsDifferAndEachPairsOnce) {
  const std::string first = ticket();
  // Both tickets are drawn before either is used, which shows that a new ticket does not cancel
  // the previous one.
  const std::string second = ticket();
  EXPECT_NE(first, second);
  EXPECT_EQ(first.size(), 64u);
  for (const auto& t : {first, second}) {
    // The first ticket pairs from the main portal and the second from the alternative one; each
    // reply must name the origin that asked.
    const auto paired = pair(t, t == first ? PORTAL : ALT_PORTAL);
    EXPECT_EQ(paired.status, 200);
    EXPECT_EQ(paired.json(), tolvenar::Json({{"pair", code()}}));
    EXPECT_EQ(paired.header("Access-Control-Allow-Origin"), t == first ? PORTAL : ALT_PORTAL);
    // The origin is an accepted one, so this 401 comes from the spent ticket alone.
    const auto again = pair(t);
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(again.error(), "Lien ponctuel expiré ou déjà utilisé.");
  }
  // The right length, but never issued.
  EXPECT_EQ(pair(std::string(64, 'z')).status, 401);
}

TEST_F(Connected, TicketFromAForeignOriginIsRefusedBeforeItIsUsed) {
  const std::string t = ticket();
  const auto foreign = pair(t, "https://evil.example");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.error(), "Origine non autorisée.");
  // Without this header the browser keeps the reply from the foreign page.
  EXPECT_FALSE(foreign.header("Access-Control-Allow-Origin"));
  // The same ticket still pairs, so the origin is checked first and a refusal does not spend the
  // ticket.
  EXPECT_EQ(pair(t).status, 200);
}

TEST_F(Connected, NinthTicketDropsTheOldest) {
  std::vector<std::string> tickets;
  // Eight tickets can wait at once. The ninth, tickets[8], pushes out tickets[0], and tickets[1]
  // to tickets[8] stay usable.
  for (int i = 0; i < 9; ++i) tickets.push_back(ticket());
  EXPECT_EQ(pair(tickets[0]).status, 401);
  for (int i = 1; i < 9; ++i) EXPECT_EQ(pair(tickets[i]).status, 200) << i;
}

TEST_F(Connected, RotationReplacesTheCodeEverywhere) {
  const std::string old = code();
  // Drawn before the rotation, to check below that it does not outlive the code it was issued
  // under.
  const std::string pending = ticket();
  const auto rotated = tray(port(), "POST", "/tray/rotate");
  EXPECT_EQ(rotated.status, 200);
  EXPECT_EQ(rotated.json(), tolvenar::Json({{"ok", true}}));
  const std::string fresh = code();
  EXPECT_NE(fresh, old);
  EXPECT_EQ(slurp(pairFile_), fresh);
  // The old code must fail at once on the running engine, not only after a restart.
  const auto refused = bridge(port(), "GET", "/bridge/status", {{"X-Tolvenar-Pair", old}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.error(), "Code de liaison incorrect ou expiré.");
  EXPECT_EQ(bridge(port(), "GET", "/bridge/status", {{"X-Tolvenar-Pair", fresh}}).status, 200);
  EXPECT_EQ(pair(pending).status, 401);  // tickets die with the old code
  std::size_t leftovers = 0;
  // Counts whatever lies beside the pairing file, so a temporary file left by the replacement
  // would show up here.
  for (const auto& e : fs::directory_iterator(pairFile_.parent_path())) leftovers += e.path() != pairFile_;
  EXPECT_EQ(leftovers, 0u);
}

TEST_F(Connected, BridgeStatusFromEitherPortal) {
  for (const auto& origin : {PORTAL, ALT_PORTAL}) {
    const auto reply = bridge(port(), "GET", "/bridge/status", {{"X-Tolvenar-Pair", code()}}, origin);
    EXPECT_EQ(reply.status, 200);
    // Compared as text, so the key order counts, and the version has to be changed here along with
    // the engine's.
    EXPECT_EQ(reply.json().dump(), R"({"version":"3.4.11","connected":false,"busy":false})");
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), origin);
    // The reply depends on the asking origin, so a cache must not serve one portal's reply to the
    // other.
    EXPECT_EQ(reply.header("Vary"), "Origin");
    // Scripts can read this header from another origin only if it is exposed.
    EXPECT_EQ(reply.header("Access-Control-Expose-Headers"), "Content-Disposition");
  }
  // The login goes through without an editor and reaches the cloud, here a closed port.
  const auto login = bridge(port(), "POST", "/bridge/api/commercial/login", {{"X-Tolvenar-Pair", code()}});
  // A 400 with a connection error shows that the request passed the pairing and account checks and
  // failed at the cloud address, port 9 of this computer. rfind with position 0 tests the start of
  // the message only.
  EXPECT_EQ(login.status, 400);
  EXPECT_EQ(login.error().rfind("Connexion impossible au serveur 127.0.0.1", 0), 0u) << login.error();
}

TEST_F(Connected, BridgeRefusesOtherOriginsAndHosts) {
  const std::string p = std::to_string(port());
  struct Case {
    const char* what;
    std::string origin;
    std::optional<std::string> host;
  };
  // Every case carries the right code, so the refusal comes from the origin or the host. Unlike
  // the tray, which refuses an Origin, the bridge requires one, and it must be a portal's: the
  // engine's own page is refused too.
  const Case cases[] = {
      {"foreign", "https://evil.example", "127.0.0.1:" + p},
      {"none", "", "127.0.0.1:" + p},
      {"local page", "http://127.0.0.1:" + p, "127.0.0.1:" + p},
      {"localhost host", PORTAL, "localhost:" + p},
      {"no host", PORTAL, std::nullopt},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.target = "/bridge/status";
    request.headers = {{"X-Tolvenar-Pair", code()}};
    if (!c.origin.empty()) request.headers.emplace_back("Origin", c.origin);
    request.sendHost = c.host.has_value();
    request.host = c.host;
    const auto reply = send(port(), request);
    EXPECT_EQ(reply.status, 403) << c.what;
    EXPECT_EQ(reply.error(), "Origine non autorisée.") << c.what;
    EXPECT_FALSE(reply.header("Access-Control-Allow-Origin")) << c.what;
  }
}

TEST_F(Connected, Preflights) {
  struct Case {
    std::string target;
    std::string method;
    std::string headers;
    bool privateNetwork;
    int status;
  };
  // The accepted rows show that header names are matched without regard to case and that blanks
  // and empty items in the list are ignored. The refused ones each have one flaw: a method the
  // action does not take, a header outside the two allowed, an unknown action, or no requested
  // method.
  const Case cases[] = {
      {"/bridge/api/start", "POST", "content-type, X-Tolvenar-Pair", false, 204},
      {"/bridge/api/start", "POST", "Content-Type,,x-tolvenar-pair ,", true, 204},
      {"/bridge/api/state", "GET", "", false, 204},
      {"/bridge/api/state", "POST", "content-type", false, 403},
      {"/bridge/api/start", "POST", "authorization", false, 403},
      {"/bridge/api/inconnue", "POST", "", false, 403},
      {"/bridge/api/start", "", "", false, 403},
  };
  for (const auto& c : cases) {
    Headers headers;
    // An empty method or header list stands for a request that does not send that header.
    if (!c.method.empty()) headers.emplace_back("Access-Control-Request-Method", c.method);
    if (!c.headers.empty()) headers.emplace_back("Access-Control-Request-Headers", c.headers);
    if (c.privateNetwork) headers.emplace_back("Access-Control-Request-Private-Network", "true");
    const auto reply = bridge(port(), "OPTIONS", c.target, headers);
    const std::string what = c.target + " " + c.method + " " + c.headers;
    EXPECT_EQ(reply.status, c.status) << what;
    // Present on refusals as well, since the origin itself is accepted.
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), PORTAL) << what;
    if (c.status == 204) {
      EXPECT_EQ(reply.body, "");
      EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), c.method);
      // The full list is returned whatever was asked for, even when the request named no header.
      EXPECT_EQ(reply.header("Access-Control-Allow-Headers"), "X-Tolvenar-Pair, Content-Type");
      EXPECT_EQ(reply.header("Access-Control-Max-Age"), "300");
      // Private network access is granted only when the browser asked for it.
      EXPECT_EQ(reply.header("Access-Control-Allow-Private-Network"),
                c.privateNetwork ? std::optional<std::string>("true") : std::nullopt)
          << what;
    } else {
      EXPECT_EQ(reply.error(), "Prévol refusé.") << what;
      EXPECT_FALSE(reply.header("Access-Control-Allow-Methods"));
    }
  }
}

TEST_F(Connected, BridgeRefusalsInOrder) {
  const std::string good = code();
  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> pairing;
    int status;
    const char* error;
  };
  // No editor is signed in. The first row has a good code and still gets 404, so the action is
  // checked before the account; the last two are known actions that stop at the missing account.
  // The 36 zeros have the length of a code, so they fail on value and not on form.
  const Case cases[] = {
      {"GET", "/bridge/api/start", good, 404, "Action non autorisée."},
      {"DELETE", "/bridge/status", good, 404, "Action non autorisée."},
      {"GET", "/bridge/status", std::nullopt, 401, "Code de liaison incorrect ou expiré."},
      {"GET", "/bridge/status", std::string(36, '0'), 401, "Code de liaison incorrect ou expiré."},
      {"POST", "/bridge/api/discover", good, 403, "Connectez un compte éditeur."},
      {"GET", "/bridge/api/state", good, 403, "Connectez un compte éditeur."},
  };
  for (const auto& c : cases) {
    Headers headers;
    if (c.pairing) headers.emplace_back("X-Tolvenar-Pair", *c.pairing);
    const auto reply = bridge(port(), c.method, c.target, headers);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.error(), c.error) << c.method << " " << c.target;
    // Refusals carry the same cross-origin headers as successes, so the portal page can read the
    // error and show it.
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), PORTAL) << c.target;
    EXPECT_EQ(reply.header("Access-Control-Expose-Headers"), "Content-Disposition");
  }
}

// A connection that has sent part of a request: the engine waits for it before exiting.
class PartialRequest {
 public:
  // Sends only the start of a request and returns with the connection open. The engine cannot
  // answer until finish() supplies the rest.
  PartialRequest(std::uint16_t port, const std::string& start) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(socket_, boost::asio::buffer(start));
  }
  // Sends the missing end, then reads until the engine closes the connection. That close arrives
  // as an error code, which ends the loop; the last read then adds zero bytes. If the engine kept
  // the connection open, this would block.
  std::string finish(const std::string& rest) {
    boost::asio::write(socket_, boost::asio::buffer(rest));
    std::string all;
    boost::system::error_code ec;
    char chunk[8192];
    while (!ec) all.append(chunk, socket_.read_some(boost::asio::buffer(chunk), ec));
    return all;
  }

 private:
  // Declared before the socket because the socket is built on it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

TEST_F(Connected, QuitAnswersThenTheEngineExitsOnceOpenRequestsEnd) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  // The head lacks its final blank line, so the request stays unfinished.
  PartialRequest state(port(), "GET /api/state HTTP/1.1\r\n" + host);
  PartialRequest secondQuit(port(), "POST /tray/quit HTTP/1.1\r\n" + host + "X-Tolvenar-Tray: " + TOKEN + "\r\n");
  // Leaves the engine time to accept both connections and read their beginnings before it is told
  // to quit.
  std::this_thread::sleep_for(100ms);

  const auto quit = tray(port(), "POST", "/tray/quit");
  EXPECT_EQ(quit.status, 200);
  EXPECT_EQ(quit.json(), tolvenar::Json({{"ok", true}}));
  // No exit status after 300 ms: the engine is still running, held by the two open requests.
  EXPECT_EQ(engine_->waitExit(300ms), std::nullopt);

  // Asking to quit a second time is not an error and gets the same answer.
  const std::string again = secondQuit.finish("Content-Length: 0\r\n\r\n");
  EXPECT_EQ(again.find("HTTP/1.1 200"), 0u) << again;
  EXPECT_NE(again.find(R"({"ok":true})"), std::string::npos);
  // An ordinary request completed after the quit is answered with a refusal, not cut off.
  const std::string refused = state.finish("\r\n");
  EXPECT_EQ(refused.find("HTTP/1.1 503"), 0u) << refused;
  EXPECT_NE(refused.find("Connecteur en cours de fermeture."), std::string::npos);
  // With the last open request answered, the engine ends by itself with status 0.
  EXPECT_EQ(engine_->waitExit(10s), 0);
}

TEST_F(Connected, TicketsAndRotationRefusedWhileShutting) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  const std::string auth = "X-Tolvenar-Tray: " + TOKEN + "\r\n";
  // All three are opened before the quit. While one is unfinished the engine stays alive, so each
  // can be completed in turn during the shutdown.
  PartialRequest status(port(), "GET /tray/status HTTP/1.1\r\n" + host + auth);
  PartialRequest ticketRequest(port(), "POST /tray/ticket HTTP/1.1\r\n" + host + auth);
  PartialRequest rotate(port(), "POST /tray/rotate HTTP/1.1\r\n" + host + auth);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(tray(port(), "POST", "/tray/quit").status, 200);
  // Status remains available while shutting down, and this is where the tray can see it.
  const std::string s = status.finish("\r\n");
  EXPECT_NE(s.find(R"("shutting":true)"), std::string::npos) << s;
  const std::string t = ticketRequest.finish("Content-Length: 0\r\n\r\n");
  EXPECT_EQ(t.find("HTTP/1.1 503"), 0u) << t;
  const std::string r = rotate.finish("Content-Length: 0\r\n\r\n");
  // Rotation answers 409 with the message about unfinished work, whereas a ticket gets 503.
  EXPECT_EQ(r.find("HTTP/1.1 409"), 0u) << r;
  EXPECT_NE(r.find("Terminez la collecte et la synchronisation avant de renouveler le code."), std::string::npos);
  EXPECT_EQ(engine_->waitExit(10s), 0);
}

TEST(TrayDisabled, MalformedTokensDisableTheApiAndTheFile) {
  // The first has the right length in the wrong case, the second is one character short.
  for (const auto& token : std::vector<std::string>{std::string(TOKEN.size(), 'A'), TOKEN.substr(1)}) {
    TempDir data;
    const fs::path pairFile = data.path() / "liaison.key";
    EngineProcess engine(data.path() / "workspace", trayEnv(pairFile, token));
    // Sends the very token the engine was given, so the 403 means that the API is off and not that
    // the tokens differ.
    const auto reply = get(engine.port(), "/tray/status", {{"X-Tolvenar-Tray", token}});
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.error(), "Accès refusé.");
    // With no tray to hand the code over, the engine prints it in its banner instead.
    EXPECT_NE(engine.output().find("  Code de liaison (privé) : "), std::string::npos);
    EXPECT_FALSE(fs::exists(pairFile));
    // The default file in the workspace must not appear either: without a valid token the code is
    // not written to disk.
    EXPECT_FALSE(fs::exists(data.path() / "workspace" / ".tolvenar-liaison.key"));
  }
}

TEST(PairingFile, DefaultsToTheWorkspaceWhenTheConnectorNamesNone) {
  TempDir data;
  // Only the token is set, so the pairing file takes its default name inside the workspace.
  EngineProcess engine(data.path(), {{"TOLVENAR_TRAY_TOKEN", TOKEN}});
  const std::string code = tray(engine.port(), "GET", "/tray/status").json()["code"];
  EXPECT_EQ(slurp(data.path() / ".tolvenar-liaison.key"), code);
}

TEST(PairingFile, SurroundingBlanksAreIgnoredAndTheCodeKept) {
  TempDir data;
  const fs::path pairFile = data.path() / "liaison.key";
  const std::string code = "0123456789abcdef0123456789abcdef0123";
  // Leading spaces and a Windows line end surround a valid code of 36 characters. It must be kept,
  // not replaced by a new one.
  std::ofstream(pairFile) << "  " << code << "\r\n";
  EngineProcess engine(data.path() / "ws", trayEnv(pairFile));
  EXPECT_EQ(tray(engine.port(), "GET", "/tray/status").json()["code"], code);
}

TEST(PairingFile, DamagedFileStopsTheStart) {
  // An empty file counts as damaged, not as missing, so no new code is written in its place. The
  // second has the right length but capital letters, the third is too short.
  for (const auto& content : std::vector<std::string>{"", "0123456789ABCDEF0123456789ABCDEF0123", "code"}) {
    TempDir data;
    const fs::path pairFile = data.path() / "liaison.key";
    std::ofstream(pairFile) << content;
    // The engine is expected to exit by itself, so it is run to its end, with 30 seconds as the
    // limit.
    const auto run = runEngineToEnd(data.path() / "ws", trayEnv(pairFile), 30s);
    EXPECT_EQ(run.status, 1) << content;
    EXPECT_NE(run.errors.find("Fichier de liaison endommagé."), std::string::npos) << run.errors;
    EXPECT_EQ(run.output.find("CONNECTEUR"), std::string::npos);
  }
}

TEST(PairingFile, TwoEnginesStartedTogetherShareOneCode) {
  TempDir data;
  const fs::path pairFile = data.path() / "partage" / "liaison.key";
  std::unique_ptr<EngineProcess> a, b;
  // Each engine is built in its own thread so that the starts overlap. Started in turn, the second
  // would simply read the file left by the first, and the race to create it would go untested.
  std::thread ta([&] { a = std::make_unique<EngineProcess>(data.path() / "a", trayEnv(pairFile)); });
  std::thread tb([&] { b = std::make_unique<EngineProcess>(data.path() / "b", trayEnv(pairFile)); });
  // Both threads must be joined before a and b are read, since they are what fills them.
  ta.join();
  tb.join();
  const std::string codeA = tray(a->port(), "GET", "/tray/status").json()["code"];
  const std::string codeB = tray(b->port(), "GET", "/tray/status").json()["code"];
  EXPECT_EQ(codeA, codeB);
  // The file must hold the code both engines use; otherwise a later start would pick up a
  // different one.
  EXPECT_EQ(slurp(pairFile), codeA);
}

}  // namespace
}  // namespace testing_support
