/*
 * Drives the tray's requests directly through TrayApi::handle, with no socket: a fake request
 * carries the headers, and the fixture plays the host. The tests set the busy flag and
 * ServiceState, send a request, then look at the reply and at what the host was asked to do. A
 * quit passes through three steps: refused while busy, otherwise marked in state.shutting, then
 * handed to the host's shutdown callback once. The status reply also reports the latest finished
 * work.
 */
#include "service/tray-api.hpp"

#include <gtest/gtest.h>

#include "activity/finished-work.hpp"
#include "bridge/bridge.hpp"
#include "service/service-state.hpp"
#include "util/time.hpp"

namespace tolvenar {
namespace {

const std::string TOKEN(64, 'c');

class FakeRequest : public http::Request {
 public:
  // Answers with an empty body at once, so handling never waits for the network.
  boost::asio::awaitable<std::optional<std::string>> readBody(std::size_t) override { co_return std::string(); }
};

// Members are built in the order they are declared, so api must stay last: it is given state and
// bridge. Its callbacks read busy and finished when called, which lets a test change them between
// two requests.
struct TrayFixture : ::testing::Test {
  ServiceState state;
  Bridge bridge = Bridge::create(3784, {"https://portail.example.fr"}, std::nullopt);
  bool busy = false;
  int shutdowns = 0;
  FinishedWorkRecord finished;
  TrayApi api{TrayHost{state, bridge, [] { return std::uint16_t{3784}; }, [this] { return busy; }, [] { return false; },
                       [this] { ++shutdowns; }, [this] { return finished.toJson(); }},
              TOKEN};

  http::Reply call(const std::string& method, const std::string& path) {
    FakeRequest request;
    request.method = method;
    request.headers = {{"Host", "127.0.0.1:3784"}, {"X-Tolvenar-Tray", TOKEN}};
    return api.handle(request, path);
  }
};

TEST_F(TrayFixture, BusyRefusesQuitAndRotationBeforeShuttingIsLookedAt) {
  const std::string quitBusy =
      R"({"error":"Un traitement ou une synchronisation est en cours. Arrêtez-le depuis Tolvenar et attendez sa fin."})";
  const std::string rotateRefused =
      R"({"error":"Terminez la collecte et la synchronisation avant de renouveler le code."})";
  // Quit looks at busy first: busy and shutting together still give 409, while shutting alone
  // gives 200. Rotation is refused in the same words for either flag. A ticket does not mind work
  // under way, but gets 503 once shutting is set.
  struct Case {
    bool busy;
    bool shutting;
    const char* path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {true, false, "/tray/quit", 409, quitBusy},
      {true, true, "/tray/quit", 409, quitBusy},
      {false, true, "/tray/quit", 200, R"({"ok":true})"},
      {true, false, "/tray/rotate", 409, rotateRefused},
      {false, true, "/tray/rotate", 409, rotateRefused},
      {true, false, "/tray/ticket", 200, ""},
      {false, true, "/tray/ticket", 503, R"({"error":"Connecteur en cours de fermeture."})"},
  };
  for (const auto& c : cases) {
    busy = c.busy;
    state.shutting = c.shutting;
    // The code is taken before each request to prove that none of them changes it, the refused
    // rotations above all.
    const std::string code = bridge.code();
    const auto reply = call("POST", c.path);
    EXPECT_EQ(reply.status, c.status) << c.path << " busy=" << c.busy << " shutting=" << c.shutting;
    // An empty expected body means that the reply's text is not compared, as for the ticket that
    // is granted.
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.path;
    }
    EXPECT_EQ(bridge.code(), code);
  }
  // The one quit answered with 200 found shutting already set, so it must not start a shutdown of
  // its own.
  EXPECT_EQ(shutdowns, 0);
}

TEST_F(TrayFixture, QuitSetsShuttingOnceAndHandsOverTheShutdown) {
  EXPECT_EQ(call("POST", "/tray/quit").status, 200);
  EXPECT_TRUE(state.shutting);
  // Repeating the request is harmless: it gets 200 again, but the callback has still run once.
  EXPECT_EQ(call("POST", "/tray/quit").status, 200);
  EXPECT_EQ(shutdowns, 1);
  const auto status = call("GET", "/tray/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find(R"("shutting":true)"), std::string::npos);
}

TEST_F(TrayFixture, StatusCarriesTheLastFinishedWorkOnceSomeHasEnded) {
  // Before any work has ended the value reads as null.
  EXPECT_EQ(Json::parse(call("GET", "/tray/status").body)["lastFinished"], Json());

  finished.report(FinishedWork{.kind = "route",
                               .id = "2026-11-mensuelle",
                               .phase = "interrupted",
                               .counts = {{"valued", 3}, {"errors", 1}},
                               .message = "Route interrompue : Chrome fermé. Reprise possible.",
                               .time = {}});
  const Json first = Json::parse(call("GET", "/tray/status").body)["lastFinished"];
  EXPECT_EQ(first["kind"], "route");
  EXPECT_EQ(first["id"], "2026-11-mensuelle");
  EXPECT_EQ(first["phase"], "interrupted");
  EXPECT_EQ(first["counts"], Json::parse(R"({"valued":3,"errors":1})"));
  EXPECT_EQ(first["message"], "Route interrompue : Chrome fermé. Reprise possible.");
  // The work was reported with an empty time, yet the status gives one that parses; the second
  // report below carries its own time, which must come back unchanged.
  EXPECT_TRUE(parseIsoTime(first["time"].get<std::string>())) << first["time"];

  // Only the latest end is kept.
  finished.report(FinishedWork{.kind = "publication", .id = "quota", .phase = "suspended", .counts = {},
                               .message = "Publication suspendue : quota atteint", .time = "2027-01-05T03:00:00.000Z"});
  const Json second = Json::parse(call("GET", "/tray/status").body)["lastFinished"];
  EXPECT_EQ(second["kind"], "publication");
  // Empty counts come out as an empty object and not as null.
  EXPECT_EQ(second["counts"], Json::object());
  EXPECT_EQ(second["time"], "2027-01-05T03:00:00.000Z");
}

}  // namespace
}  // namespace tolvenar
