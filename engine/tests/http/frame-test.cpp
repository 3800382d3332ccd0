// The service frame over real HTTP, against a running engine.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <iterator>

#include "engine-process.hpp"
#include "http-client.hpp"
#include "routes/route-store.hpp"

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks a running engine from outside, through its HTTP replies, console text, exit status and
// the files it leaves in its workspace. The page and command tests share one engine, started once
// for the suite, so a test that stops or damages it spoils the later ones. The start-up and
// shutdown tests run engines of their own on temporary folders, because they prepare the workspace
// first or need to see the process end. Small helpers write that workspace, read it back byte for
// byte, and read raw sockets where a test needs exact control over what is sent and when.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Parent folders are made first because an output stream creates none. Binary mode keeps the bytes
// as given: on Windows a text stream would turn the "\r\n" of a test file into "\r\r\n", and the
// later comparison would fail.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Reads until the socket reports an error, which includes the normal end of stream. It returns
// only once the engine closes the connection, so callers must have asked for that or know that the
// reply ends with it.
std::string readAll(boost::asio::ip::tcp::socket& socket) {
  std::string all;
  boost::system::error_code ec;
  // The chunk is filled before append copies it, since a call's arguments are evaluated before its
  // body runs. A failing read returns 0 bytes, so the last turn adds nothing.
  char chunk[8192];
  while (!ec) all.append(chunk, socket.read_some(boost::asio::buffer(chunk), ec));
  return all;
}

// One engine serves all the tests of this fixture, which saves a process start for each. They
// therefore ask for pages or send commands that are refused, and leave nothing behind for the next
// test.
class Frame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new TempDir();
    engine_ = new EngineProcess(data_->path());
  }
  // The engine goes first, because it was started on the folder that is deleted after it.
  static void TearDownTestSuite() {
    delete engine_;
    delete data_;
  }
  static std::uint16_t port() { return engine_->port(); }
  static std::string local() { return "127.0.0.1:" + std::to_string(port()); }

  // Static, since the suite set-up runs before any fixture object exists. Both are null until
  // then, so port() and local() may be called from within a test but not while globals are
  // initialised.
  static inline TempDir* data_ = nullptr;
  static inline EngineProcess* engine_ = nullptr;
};

// The whole output is compared, not fragments of it, so any additional line printed at start-up
// makes this test fail.
TEST_F(Frame, BannerAnnouncesTheLocalAddressThePairingCodeAndThePortal) {
  const std::string rule(59, '=');
  const std::string address = "http://127.0.0.1:" + std::to_string(port());
  const std::string output = engine_->output();
  // The label holds an accented letter, which takes two bytes in UTF-8. Both find() and size()
  // count bytes, so the offset computed from them still lands on the first character of the code.
  const std::string codeLabel = "  Code de liaison (privé) : ";
  const auto at = output.find(codeLabel);
  ASSERT_NE(at, std::string::npos) << output;
  // The code differs from engine to engine, so it is cut out of the output and put back into the
  // expected text. A shorter code would pull the line break into these 36 characters and fail the
  // digit check; a longer one would leave characters over and fail the final comparison.
  const std::string code = output.substr(at + codeLabel.size(), 36);
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos) << code;
  const std::string expected = "\n" + rule + "\n  CONNECTEUR TOLVENAR V3.4.5 : " + address + "\n" + codeLabel + code +
                               "\n  Portail : https://portail.tolvenar.fr/collectes.html\n  Secours local : " +
                               address + "\n  Garde cette fenêtre ouverte pendant les routes de nuit.\n" + rule + "\n";
  EXPECT_EQ(output, expected);
}

TEST_F(Frame, MainPageIsServedAtSlashAndIndexHtml) {
  // The third target has to resolve its dot segment to the main page; a path that climbs above the
  // root gets 404 in the next test.
  for (const char* target : {"/", "/index.html", "/x/../index.html"}) {
    const auto reply = get(port(), target);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(reply.header("Cache-Control"), "no-cache");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    // Both headers forbid framing: browsers that know frame-ancestors follow it, and older ones
    // fall back on X-Frame-Options.
    EXPECT_EQ(reply.header("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_EQ(reply.header("X-Frame-Options"), "DENY");
    EXPECT_NE(reply.body.find("<html"), std::string::npos);
  }
  // Scripts, styles and the second page must carry the framing header too, not just the main page.
  for (const char* target : {"/app.js", "/app-common.js", "/app-view.js", "/app-state.js", "/app-store-list.js",
                             "/app-overview.js", "/app-stores.js", "/app-groups.js", "/app-plan.js", "/app-catchup.js",
                             "/app-results.js", "/app-history.js", "/app-schedule.js", "/shared.js", "/style.css", "/commercial.html",
                             "/commercial.js", "/commercial.css"}) {
    EXPECT_EQ(get(port(), target).header("X-Frame-Options"), "DENY") << target;
  }
  // The pages' modules run only with a JavaScript type.
  for (const char* target : {"/app.js", "/app-common.js", "/app-history.js", "/shared.js", "/commercial.js"}) {
    EXPECT_EQ(get(port(), target).header("Content-Type"), "text/javascript; charset=utf-8") << target;
  }
  EXPECT_EQ(get(port(), "/commercial.css").header("Content-Type"), "text/css; charset=utf-8");
  // The query is no part of the name that is looked up.
  EXPECT_EQ(get(port(), "/commercial.html?x=1").status, 200);
}

// Pages are found by exact name. A command name asked for with GET is as unknown as a missing
// file, and so are a folder, a near miss such as /index.htm and the paths that climb out, with
// plain or percent-encoded dots. The refusal is JSON and must not be cached, unlike the pages,
// which are sent with no-cache.
TEST_F(Frame, OnlyThePageNamesAreServed) {
  for (const char* target : {"/server.js", "/public/app.js", "/api/start", "/api/nothing", "/../CMakeLists.txt",
                             "/%2e%2e/moteur", "/index.htm", "/public/"}) {
    const auto reply = get(port(), target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.error(), "Ressource inconnue.") << target;
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
  }
}

TEST_F(Frame, OriginAndHostChecks) {
  const std::string p = std::to_string(port());
  // An absent origin and an empty one are different cases: nullopt sends no Origin header, while
  // "" sends the header with no value. The error is null where the request is accepted.
  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> host;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 200, nullptr},
      {"http://localhost:" + p, "localhost:" + p, 200, nullptr},
      {"http://127.0.0.1:" + p, "127.0.0.1:" + p, 200, nullptr},
      {"", "127.0.0.1:" + p, 200, nullptr},
      {std::nullopt, "127.0.0.1:80", 400, "Hôte externe refusé."},
      {std::nullopt, "evil.example:" + p, 400, "Hôte externe refusé."},
      {"https://evil.example", "127.0.0.1:" + p, 400, "Origine externe refusée."},
      {"http://127.0.0.1:1", std::nullopt, 400, "Origine externe refusée."},
      {"null", "127.0.0.1:" + p, 400, "Origine externe refusée."},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    // Without a host in the case, the client is told to leave the Host header out rather than fill
    // in its default.
    request.sendHost = c.host.has_value();
    request.host = c.host;
    if (c.origin) request.headers.emplace_back("Origin", *c.origin);
    const auto reply = send(port(), request);
    EXPECT_EQ(reply.status, c.status) << c.origin.value_or("-") << " / " << c.host.value_or("-");
    if (c.error) {
      EXPECT_EQ(reply.error(), c.error);
    }
  }
}

// A page takes no POST, and a command path takes no PUT. OPTIONS is refused even when it comes
// from the engine's own origin, so a browser's preflight gets no permission here.
TEST_F(Frame, MethodsOtherThanGetAreRefusedOutsideCommands) {
  HttpRequest post;
  post.method = "POST";
  post.target = "/index.html";
  EXPECT_EQ(send(port(), post).status, 405);
  EXPECT_EQ(send(port(), post).error(), "Méthode refusée.");
  HttpRequest options;
  options.method = "OPTIONS";
  options.target = "/api/state";
  options.headers = {{"Origin", "http://localhost:" + std::to_string(port())}};
  EXPECT_EQ(send(port(), options).status, 405);
  HttpRequest put;
  put.method = "PUT";
  put.target = "/api/start";
  EXPECT_EQ(send(port(), put).status, 405);
}

// The state is read with GET elsewhere in these tests, but as a command it does not exist. The 400
// with this text comes from the command look-up, which tells it apart from the 404 of an unknown
// page.
TEST_F(Frame, CommandsReachTheDispatcher) {
  const auto reply = postJson(port(), "/api/state", "{}");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.error(), "Action inconnue.");
  EXPECT_EQ(reply.header("Cache-Control"), "no-store");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
}

// The fixture passes no tray token to its engine. The answer is 403 with its own text, not the 404
// that unknown names get.
TEST_F(Frame, TrayRequestsAreRefusedWithoutAValidToken) {
  const auto reply = get(port(), "/tray/status", {{"X-Tolvenar-Tray", std::string(64, '0')}});
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.error(), "Accès refusé.");
}

// The requests go to a command that does not exist, so "Action inconnue." means that the body
// passed the input checks. The other texts show which check stopped it.
TEST_F(Frame, JsonInputRules) {
  struct Case {
    const char* contentType;
    std::string body;
    const char* error;
  };
  // 199,998 letters and two quotes make exactly 200,000 characters, the longest body accepted
  // here.
  const std::string inside200k = "\"" + std::string(199998, 'x') + "\"";
  // The same 200,000 characters, but each é takes two bytes, so the body is 399,998 bytes long. It
  // must pass, which shows that the limit counts characters and not bytes.
  std::string accents200k = "\"";
  for (int i = 0; i < 199998; ++i) accents200k += "é";
  accents200k += "\"";
  // The media type is compared with its case, and a charset after it is allowed. An empty body is
  // accepted. One blank after the longest text makes 200,001 characters and is refused, although
  // the JSON itself is still correct.
  const Case cases[] = {
      {"text/plain", "{}", "Contenu JSON attendu."},
      {"Application/JSON", "{}", "Contenu JSON attendu."},
      {nullptr, "{}", "Contenu JSON attendu."},
      {"application/json; charset=utf-8", "{\"a\":1}", "Action inconnue."},
      {"application/json", "", "Action inconnue."},
      {"application/json", "{\"a\":", "JSON incorrect."},
      {"application/json", "{'a':1}", "JSON incorrect."},
      {"application/json", inside200k, "Action inconnue."},
      {"application/json", accents200k, "Action inconnue."},
      {"application/json", inside200k + " ", "Requête trop volumineuse."},
      {"application/json", std::string(3000000, ' '), "Requête trop volumineuse."},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = "POST";
    request.target = "/api/nothing";
    if (c.contentType) request.headers.emplace_back("Content-Type", c.contentType);
    request.body = c.body;
    const auto reply = send(port(), request);
    EXPECT_EQ(reply.status, 400) << c.body.size();
    EXPECT_EQ(reply.error(), c.error) << (c.contentType ? c.contentType : "-") << " / " << c.body.size();
  }
}

// Nesting far inside the size limit once killed the Windows engine (a deep copy recursing on a
// small stack): deep input is refused and the engine keeps answering.
TEST_F(Frame, DeeplyNestedInputIsRefusedAndTheEngineLives) {
  // Repeats the opening text, then the inner one, then the closing text: "[", "]", depth 2 and "1"
  // give [[1]]. An empty closing text leaves the brackets open, which is used below to place them
  // inside a string.
  auto nested = [](const std::string& open, const std::string& close, std::size_t depth, const std::string& inner) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  struct Case {
    std::string body;
    const char* error;  // nullptr: the dispatcher's own answer
  };
  // The deep cases stay under 200,000 characters, so the size check cannot answer in place of the
  // depth check: 99,990 pairs make 199,980. Near the bound, 65 arrays inside the object are 66
  // levels and refused, while 63 are 64 levels and accepted. The last body has its brackets in a
  // string with an escaped quote, so a depth count that ignored strings or took \" for the end of
  // one would refuse it wrongly.
  const Case cases[] = {
      {nested("[", "]", 99990, ""), "JSON incorrect."},
      {"{\"storeIds\": " + nested("[", "]", 99990, "1") + "}", "JSON incorrect."},
      {nested("{\"a\":", "}", 33000, "1"), "JSON incorrect."},
      {"{\"kind\": \"monthly\", \"id\": " + nested("[", "]", 65, "") + "}", "JSON incorrect."},
      // Within the bound, or brackets inside a text, the command goes on to its usual checks.
      {"{\"id\": " + nested("[", "]", 63, "") + "}", nullptr},
      {"{\"id\": \"" + nested("[", "", 99990, "") + "\\\"{\"}", nullptr},
  };
  for (const char* path : {"/api/start", "/api/resume", "/api/test"}) {
    for (const Case& c : cases) {
      const auto reply = postJson(port(), path, c.body);
      EXPECT_EQ(reply.status, 400) << path << " " << c.body.substr(0, 30);
      // Each command has its own complaint about such a body, so for accepted nesting the test
      // just rules out the JSON refusal.
      if (c.error) {
        EXPECT_EQ(reply.error(), c.error) << path << " " << c.body.substr(0, 30);
      } else {
        EXPECT_NE(reply.error(), "JSON incorrect.") << path << " " << c.body.substr(0, 30);
      }
      // Asked after each body, so a failure names the one that stopped the engine. ASSERT ends the
      // test there, as the remaining requests could tell nothing more.
      ASSERT_EQ(get(port(), "/api/state").status, 200) << "engine gone after " << path << " " << c.body.substr(0, 30);
    }
  }
}

// Both requests are written in one go, so the second already waits in the engine's input while it
// answers the first. The close header on the last one is what lets readAll return; without it the
// connection would stay open.
TEST_F(Frame, KeepAliveConnectionServesSeveralRequests) {
  const std::string one = "GET /app.js HTTP/1.1\r\nHost: " + local() + "\r\n\r\n";
  const std::string last = "GET /style.css HTTP/1.1\r\nHost: " + local() + "\r\nConnection: close\r\n\r\n";
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
  boost::asio::write(socket, boost::asio::buffer(one + last));
  const std::string all = readAll(socket);
  // A position of 0 means that the stream begins with the first reply's status line. The style
  // sheet's type belongs to the second reply.
  EXPECT_EQ(all.find("HTTP/1.1 200"), 0u);
  EXPECT_NE(all.find("text/css"), std::string::npos);
}

// Engines of their own, for start-up and shutdown.

TEST(FrameStart, RetiredGroupsFileIsDeletedAndNothingElseTouched) {
  TempDir data;
  // File names with their exact contents. The CSV has a Windows line end, so a file rewritten with
  // other line ends would show.
  const std::map<std::string, std::string> kept = {
      {"routes/0b7c2a4e-1111-4222-8333-944445555666/route.json", "{\"id\": 1}"},
      {"routes/0b7c2a4e-1111-4222-8333-944445555666/2026-01.csv", "a;b\r\n"},
      // A queue file of this version: an older one is migrated once, on purpose.
      {"tolvenar-publication-v1.json",
       "{\"enabled\": true, \"preference\": \"auto\", \"stock\": {}, \"archives\": {}, \"unverified\": {}}"},
      {"commercial-v33.json", "{}"},
      {"exports/rapport.txt", "garde"},
  };
  for (const auto& [name, text] : kept) write(data.path() / name, text);
  // Everything is in place before the engine starts, because the clean-up under test belongs to
  // its start.
  write(data.path() / "groups.json", "[]");
  {
    // The checks follow without a wait, so the clean-up must be over once the constructor returns.
    // The inner block ends this engine before the files are counted.
    EngineProcess engine(data.path());
    EXPECT_FALSE(fs::exists(data.path() / "groups.json"));
    for (const auto& [name, text] : kept) EXPECT_EQ(slurp(data.path() / name), text) << name;
    // Nothing went wrong: the log holds no warning or error line.
    EXPECT_EQ(engine.errors().find(" ATTENTION "), std::string::npos) << engine.errors();
    EXPECT_EQ(engine.errors().find(" ERREUR "), std::string::npos) << engine.errors();
  }
  // The engine's own lock file is the only one added.
  std::size_t files = 0;
  // Folders are left out, since the engine may create its own. With the contents already compared
  // by name, an equal count proves that no other file was added.
  for (const auto& e : fs::recursive_directory_iterator(data.path())) {
    if (e.is_regular_file() && e.path().filename() != ".tolvenar-moteur.lock") ++files;
  }
  EXPECT_EQ(files, kept.size());
}

// Neither "neuf" nor "workspace" exists, so the engine has to create the whole chain and not just
// the last folder.
TEST(FrameStart, EmptyWorkspaceGetsItsFolders) {
  TempDir data;
  EngineProcess engine(data.path() / "neuf" / "workspace");
  EXPECT_TRUE(fs::is_directory(data.path() / "neuf" / "workspace" / "routes"));
  EXPECT_TRUE(fs::is_directory(data.path() / "neuf" / "workspace" / "exports"));
}

// Users' folders carry their names: C:\Users\Hélène\… on Windows.
TEST(FrameStart, WorkspaceUnderAFolderWithAccents) {
  TempDir data;
  const fs::path root = data.path() / "Hélène Dupré" / "workspace";
  // This file's deletion proves that the engine worked in this very folder, and not in one whose
  // name it had decoded differently.
  write(root / "groups.json", "[]");
  EngineProcess engine(root);
  EXPECT_TRUE(fs::is_directory(root / "routes"));
  EXPECT_TRUE(fs::is_directory(root / "exports"));
  EXPECT_FALSE(fs::exists(root / "groups.json"));
  EXPECT_EQ(get(engine.port(), "/").status, 200);
}

// A plain file stands where the parent folder should be, so creation fails whatever rights the
// user running the tests has. The engine must end before its banner and leave a reason on its
// error output.
TEST(FrameStart, WorkspaceThatCannotBeCreatedStopsTheStart) {
  TempDir data;
  write(data.path() / "fichier", "x");
  const auto run = runEngineToEnd(data.path() / "fichier" / "workspace", {}, 30s);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output.find("CONNECTEUR"), std::string::npos);
  EXPECT_FALSE(run.errors.empty());
}

TEST(FrameStart, PortInUseEndsWithStatus1) {
  TempDir data;
  EngineProcess first(data.path());
  // A folder of its own, so that the port is the one thing the two engines compete for. On a
  // shared folder the workspace lock could end the second engine too.
  TempDir other;
  const auto run = runEngineToEnd(other.path(), {{"PORT", std::to_string(first.port())}}, 30s);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("Port " + std::to_string(first.port()) + " utilisé : ferme l’ancienne version Ambrelot."),
            std::string::npos)
      << run.errors;
  // The refused start must leave the running engine untouched.
  EXPECT_EQ(get(first.port(), "/").status, 200);
}

// The simulators run in the test's process: an engine started meanwhile must not keep their
// sockets open after they let them go.
TEST(FrameStart, EngineUnderTestInheritsNoSocketOfTheTest) {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The listener must be open before the engine starts,
  // or there would be nothing to inherit, and its port is read now because a closed listener no
  // longer has one.
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = listener.local_endpoint().port();
  TempDir data;
  EngineProcess engine(data.path());
  listener.close();
  boost::asio::ip::tcp::socket client(io);
  boost::system::error_code ec;
  // If the engine held a copy of the listening socket, the system would still accept this
  // connection after the test closed its own. A refusal shows that nobody listens any more.
  client.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused) << ec.message();
}

// A second engine on the same workspace, by the same port or another one, must not recover the
// first one's running route behind its back.
TEST(FrameStart, SecondEngineOnTheWorkspaceEndsAndTouchesNothing) {
  TempDir data;
  EngineProcess first(data.path());
  // The first engine's route as it is on disk while it runs, one result stored.
  const auto request = tolvenar::Json::parse(R"({"kind": "monthly", "storeIds": ["1", "2"], "workers": 1,
      "fromMonth": "2026-07", "toMonth": "2026-08", "method": "fifo", "hide": "0"})");
  // Built and stored after the first engine has started; if it were there earlier, that engine
  // would take it for an interrupted route at its own start. The running phases are what a second
  // engine's recovery would change on disk.
  tolvenar::Route route = tolvenar::buildPlan(request, {{"1", "Ostrel"}, {"2", "Lissombre"}});
  route.phase = tolvenar::RoutePhase::Running;
  route.steps[0].phase = tolvenar::StepPhase::Running;
  route.steps[0].results[0].status = tolvenar::RowStatus::Ok;
  route.steps[0].results[0].valueCents = 4200;
  tolvenar::RouteStore(data.path() / "routes").persist(route, route.steps[0]);
  // Start-up deletes this file, as shown above. Put here once the first engine is past that point,
  // it disappears if the second one gets as far as its clean-up.
  write(data.path() / "groups.json", "[]");
  // Relative path to content for each regular file, taken before the second engine runs. Comparing
  // two such maps shows a file added, removed or changed in one step.
  const auto before = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(data.path()))
      if (e.is_regular_file()) files[e.path().lexically_relative(data.path()).generic_string()] = slurp(e.path());
    return files;
  }();

  const std::string samePort = std::to_string(first.port());
  // With the same port, the port is what the engine reports. With port 0 the system picks a free
  // one, so the refusal has to come from the workspace itself, and the message names that instead.
  for (const std::string& port : {samePort, std::string("0")}) {
    const auto run = runEngineToEnd(data.path(), {{"PORT", port}}, 60s);
    EXPECT_EQ(run.status, 1) << port;
    EXPECT_EQ(run.output.find("CONNECTEUR"), std::string::npos) << port;
    const std::string expected = port == samePort ? "Port " + port + " utilisé : ferme l’ancienne version Ambrelot."
                                                  : " utilisé par un autre moteur : ferme l’ancienne version Ambrelot.";
    EXPECT_NE(run.errors.find(expected), std::string::npos) << run.errors;
    std::map<std::string, std::string> after;
    for (const auto& e : fs::recursive_directory_iterator(data.path()))
      if (e.is_regular_file()) after[e.path().lexically_relative(data.path()).generic_string()] = slurp(e.path());
    EXPECT_EQ(after, before) << port;
  }
  EXPECT_EQ(get(first.port(), "/").status, 200);
}

// Text that is no number must stop the start with its own message, not fall back on some default
// port.
TEST(FrameStart, InvalidPortEndsWithStatus1) {
  TempDir data;
  const auto run = runEngineToEnd(data.path(), {{"PORT", "abc"}}, 30s);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("PORT invalide"), std::string::npos) << run.errors;
}

// An unencrypted portal address is refused when its host is not the local machine. The error has
// to name the setting, so that the user knows which one to correct.
TEST(FrameStart, PlainHttpSettingOutsideLoopbackStopsTheStart) {
  TempDir data;
  const auto run = runEngineToEnd(data.path(), {{"TOLVENAR_PORTAL_ORIGIN", "http://portail.example.fr"}}, 30s);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("TOLVENAR_PORTAL_ORIGIN"), std::string::npos) << run.errors;
}

TEST(FrameShutdown, InterruptWhileIdleExitsWithStatus0) {
  TempDir data;
  EngineProcess engine(data.path());
  // An idle keep-alive connection does not hold the engine open.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket idle(io);
  idle.connect({boost::asio::ip::make_address("127.0.0.1"), engine.port()});
  const std::string request = "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(engine.port()) + "\r\n\r\n";
  boost::asio::write(idle, boost::asio::buffer(request));
  char chunk[4096];
  // Waiting for the first bytes of the reply makes sure that the engine has taken the connection
  // before it is interrupted. Without this read, the interrupt could come before the engine had
  // seen the request.
  idle.read_some(boost::asio::buffer(chunk));
  engine.interrupt();
  EXPECT_EQ(engine.waitExit(10s), 0);
}

TEST(FrameShutdown, CommandInProgressIsAnswered503AndTheEngineThenExits) {
  TempDir data;
  EngineProcess engine(data.path());
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), engine.port()});
  const std::string body = "{\"a\": 1}";
  const std::string head = "POST /api/start HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(engine.port()) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n";
  // The head announces 8 bytes and 3 of them are sent, so the engine has a command open and must
  // wait for the other 5.
  boost::asio::write(socket, boost::asio::buffer(head + body.substr(0, 3)));
  // Gives the engine time to read the head. Interrupted earlier, it might see a connection with no
  // command on it, which does not hold it open.
  std::this_thread::sleep_for(200ms);
  engine.interrupt();
  // The open exchange keeps the engine alive until it ends.
  EXPECT_EQ(engine.waitExit(500ms), std::nullopt);
  // Completing the body ends the exchange. The command is then answered with 503 instead of being
  // run, and readAll returns because the engine closes the connection after that answer.
  boost::asio::write(socket, boost::asio::buffer(body.substr(3)));
  const std::string all = readAll(socket);
  EXPECT_EQ(all.find("HTTP/1.1 503"), 0u) << all;
  EXPECT_NE(all.find("Connecteur en cours de fermeture."), std::string::npos);
  // An interrupted command is no failure: the exit status is 0, as for an idle engine.
  EXPECT_EQ(engine.waitExit(10s), 0);
}

}  // namespace
}  // namespace testing_support
