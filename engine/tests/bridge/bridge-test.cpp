/*
 * Exercises pairing tickets and the pairing code against a clock the tests move by hand, so a
 * two-minute expiry is checked without waiting. Each ticket is issued by the bridge, then
 * presented in a hand-built POST whose outcome says whether it was accepted. The test of the
 * stored code builds several bridges over one file, as successive starts would, in a temporary
 * folder removed afterwards.
 */
#include "bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "util/errors.hpp"

namespace tolvenar {
namespace {

using namespace std::chrono_literals;

class FakeRequest : public http::Request {
 public:
  boost::asio::awaitable<std::optional<std::string>> readBody(std::size_t) override { co_return std::string(); }
};

struct BridgeFixture : ::testing::Test {
  void SetUp() override {
    std::random_device random;
    // Names a folder without creating it; the random suffix keeps runs apart, and TearDown accepts
    // a folder that never existed.
    dir = fs::temp_directory_path() / ("tolvenar-bridge-" + std::to_string(random()));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Bridge make(std::optional<fs::path> file = std::nullopt) {
    return Bridge::create(3784, {"https://portail.example.fr", "https://alt.example.fr"}, std::move(file),
                          [this] { return now; });
  }
  http::Reply pairWith(Bridge& bridge, const std::string& ticket, BridgeOutcome* outcome) {
    FakeRequest request;
    request.method = "POST";
    // Host carries the port given to create and Origin the first origin it was given, so only the
    // ticket varies between calls.
    request.headers = {{"Host", "127.0.0.1:3784"}, {"Origin", "https://portail.example.fr"}, {"X-Tolvenar-Pair", ticket}};
    http::Reply reply;
    *outcome = bridge.check(request, reply, "/bridge/pair", false);
    return reply;
  }
  bool pairs(Bridge& bridge, const std::string& ticket) {
    BridgeOutcome outcome;
    pairWith(bridge, ticket, &outcome);
    return outcome.kind == BridgeOutcome::Kind::Accepted;
  }

  fs::path dir;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

TEST_F(BridgeFixture, TicketLivesUntilJustBefore120Seconds) {
  auto bridge = make();
  const std::string early = bridge.issueTicket();
  const std::string late = bridge.issueTicket();
  now += 119999ms;
  EXPECT_TRUE(pairs(bridge, early));
  now += 1ms;
  EXPECT_FALSE(pairs(bridge, late));  // expired exactly at 120 s
}

TEST_F(BridgeFixture, ExpiredTicketsMakeRoomBeforeTheOldestIsDropped) {
  auto bridge = make();
  std::vector<std::string> old;
  for (int i = 0; i < 7; ++i) old.push_back(bridge.issueTicket());
  now += 60s;
  const std::string recent = bridge.issueTicket();
  now += 61s;  // the seven old ones expire
  std::vector<std::string> fresh;
  for (int i = 0; i < 7; ++i) fresh.push_back(bridge.issueTicket());
  // At 121 s the old tickets are past their 120 s, while this one is 61 s old and must still pair
  // beside the seven fresh ones.
  EXPECT_TRUE(pairs(bridge, recent));
  for (const auto& t : fresh) EXPECT_TRUE(pairs(bridge, t));
}

TEST_F(BridgeFixture, ExpiredTicketIsConsumedByItsUse) {
  auto bridge = make();
  const std::string t = bridge.issueTicket();
  now += 200s;
  EXPECT_FALSE(pairs(bridge, t));
  now -= 200s;  // even were the clock to allow it, the ticket is gone
  EXPECT_FALSE(pairs(bridge, t));
}

TEST_F(BridgeFixture, FailedRotationKeepsTheCodeAndTheTickets) {
  const fs::path file = dir / "liaison" / "liaison.key";
  auto bridge = make(file);
  const std::string code = bridge.code();
  const std::string ticket = bridge.issueTicket();
  // The folder vanishes and a file takes its name: the temporary file cannot be created.
  fs::remove_all(dir / "liaison");
  std::ofstream(dir / "liaison") << "x";
  // A code changed in memory but not on disk would be lost at the next start, so a failed write
  // must change nothing.
  EXPECT_ANY_THROW(bridge.rotate());
  EXPECT_EQ(bridge.code(), code);
  EXPECT_TRUE(pairs(bridge, ticket));
}

TEST_F(BridgeFixture, CodeWithoutFileIsNewAtEachStart) {
  EXPECT_NE(make().code(), make().code());
  EXPECT_TRUE(isPairingCode(make().code()));
}

TEST_F(BridgeFixture, CodeFromFileSurvivesRestarts) {
  const fs::path file = dir / "liaison.key";
  const std::string first = make(file).code();
  EXPECT_EQ(make(file).code(), first);
  // A byte order mark and a final newline are ignored; one extra character gets the file refused,
  // not replaced by a new code.
  std::ofstream(file, std::ios::trunc) << "\xEF\xBB\xBF" << first << "\n";
  EXPECT_EQ(make(file).code(), first);
  std::ofstream(file, std::ios::trunc) << first << "x";
  EXPECT_THROW(make(file), UserError);
}

}  // namespace
}  // namespace tolvenar
