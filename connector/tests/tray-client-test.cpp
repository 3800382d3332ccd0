// The tray client against a real engine, and against small servers that misbehave.

#include "core/tray-client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "engine-process.hpp"

namespace tolvenar::connector {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string TOKEN = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

// An empty string stands for success here, so a Failure must carry some text to be told apart from
// a Status.
std::string failureOf(const Result<Status>& result) {
  const auto* failure = std::get_if<Failure>(&result);
  return failure ? failure->text : "";
}

// Answers every connection with `reply` (nothing at all when empty), counting connections.
class FakeEngine {
 public:
  // Port 0 lets the system pick a free port, which endpoint() reads back from the acceptor. The
  // thread starts in the body, once every member exists, because it uses nearly all of them at
  // once.
  explicit FakeEngine(std::string reply) : reply_(std::move(reply)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      while (!stop_) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        // This accept blocks, so setting stop_ is not enough to end the loop: the destructor also
        // has to connect.
        acceptor_.accept(socket, ec);
        if (ec || stop_) break;
        // Counted before the reply is written, so a client that has its answer already finds its
        // connection in connections().
        ++connections_;
        asio::streambuf head;
        asio::read_until(socket, head, "\r\n\r\n", ec);
        if (reply_.empty()) {
          // Keeping the socket alive is what makes the server silent: if it were destroyed at the
          // end of this turn, the client would see a closed connection at once instead of waiting
          // for its limit.
          held_.push_back(std::move(socket));  // accepted, never answered
          continue;
        }
        asio::write(socket, asio::buffer(reply_), ec);
        socket.shutdown(tcp::socket::shutdown_both, ec);
      }
    });
  }
  ~FakeEngine() {
    // The flag goes up before the poke, so the accept that the poke releases sees it and leaves
    // without counting that connection. The join must come before the members are destroyed, as
    // the thread still uses them.
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  TrayEndpoint endpoint() const { return {acceptor_.local_endpoint().port(), 2500ms}; }
  int connections() const { return connections_; }

 private:
  std::string reply_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> held_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Content-Length counts bytes, not characters: "oups" gives 4, while each accented letter of a
// UTF-8 body adds 2.
std::string httpReply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// With an empty token both calls must give up before they connect. The fake would answer 200, so a
// request that did go out would show both in the text and in the connection count.
TEST(TrayClient, NoEngineMeansNoTraffic) {
  FakeEngine fake(httpReply(200, "{}"));
  EXPECT_EQ(failureOf(request("GET", "/tray/status", "", fake.endpoint())), "Moteur non démarré");
  std::string opened;
  // The callback stands in for the browser: it records the address, and an empty optional tells
  // openPortal that the launch worked.
  const auto failure = openPortal("", "https://portail.example.fr", [&](const std::string& a) {
    opened = a;
    return std::optional<Failure>();
  }, fake.endpoint());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text, "Moteur non démarré");
  EXPECT_EQ(opened, "");
  EXPECT_EQ(fake.connections(), 0);
}

TEST(TrayClient, SilentServerFailsAfterTheLimit) {
  FakeEngine fake("");
  const auto start = std::chrono::steady_clock::now();
  const std::string failure = failureOf(request("GET", "/tray/status", TOKEN, fake.endpoint()));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_NE(failure, "");
  // The endpoint's limit is 2500 ms. The lower bound leaves 100 ms for timer tolerance and proves
  // that the client really waited; the upper one leaves 1.5 s for a slow machine.
  EXPECT_GE(elapsed, 2400ms);
  EXPECT_LT(elapsed, 4s);
}

TEST(TrayClient, AnswersAreDecoded) {
  // An empty `failure` means that a Status is expected, and only then are `code` and `busy`
  // compared.
  struct Case {
    const char* what;
    std::string reply;
    std::string failure;
    std::string code;
    bool busy;
  };
  const Case cases[] = {
      {"refusal without JSON", httpReply(500, "oups"), " (500)", "", false},
      {"refusal", httpReply(403, R"({"error":"Accès refusé."})"), "Accès refusé. (403)", "", false},
      {"members in any case", httpReply(200, R"({"CODE":"abc","Busy":true,"autre":1})"), "", "abc", true},
      {"200 not JSON", httpReply(200, "<html>"), "Réponse du moteur illisible", "", false},
  };
  for (const auto& c : cases) {
    FakeEngine fake(c.reply);
    const auto result = request("GET", "/tray/status", TOKEN, fake.endpoint());
    const std::string failure = failureOf(result);
    if (c.failure.empty()) {
      // This must be an ASSERT: std::get on a result that holds a Failure would throw.
      ASSERT_EQ(failure, "") << c.what;
      EXPECT_EQ(std::get<Status>(result).code, c.code) << c.what;
      EXPECT_EQ(std::get<Status>(result).busy, c.busy) << c.what;
    } else {
      // rfind from position 0 is a prefix test, so text may follow the expected part. For the body
      // "oups" there is no error message to quote, and the failure starts directly with " (500)".
      EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << c.what << ": " << failure;
    }
  }
}

TEST(TrayClient, ShortTicketOpensNothing) {
  // One character short of the 64 that the real engine's ticket has, then no ticket at all: both
  // end in the same failure, although the status is 200.
  for (const auto& body : std::vector<std::string>{R"({"ticket":")" + std::string(63, 'a') + R"("})", "{}"}) {
    FakeEngine fake(httpReply(200, body));
    bool opened = false;
    const auto failure = openPortal(TOKEN, "https://portail.example.fr", [&](const std::string&) {
      opened = true;
      return std::optional<Failure>();
    }, fake.endpoint());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text, "Lien ponctuel indisponible");
    EXPECT_FALSE(opened);
  }
}

// The engine's own message and status must reach the caller here, not the general "Lien ponctuel
// indisponible" that a bad ticket gives.
TEST(TrayClient, TicketRefusedWhileTheEngineCloses) {
  FakeEngine fake(httpReply(503, R"({"error":"Connecteur en cours de fermeture."})"));
  bool opened = false;
  const auto failure = openPortal(TOKEN, "https://portail.example.fr", [&](const std::string&) {
    opened = true;
    return std::optional<Failure>();
  }, fake.endpoint());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text, "Connecteur en cours de fermeture. (503)");
  EXPECT_FALSE(opened);
}

TEST(TrayClient, RealEngineStatusTicketAndShutdown) {
  testing_support::TempDir data;
  // The engine learns the token from its environment, and the requests below must present the same
  // one.
  testing_support::EngineProcess engine(data.path(), {{"TOLVENAR_TRAY_TOKEN", TOKEN}});
  const TrayEndpoint endpoint{engine.port(), 2500ms};
  const auto status = request("GET", "/tray/status", TOKEN, endpoint);
  ASSERT_EQ(failureOf(status), "");
  EXPECT_EQ(std::get<Status>(status).code.size(), 36u);
  EXPECT_FALSE(std::get<Status>(status).busy);
  // The wrong token has the right length, 64, so the refusal depends on its value.
  EXPECT_EQ(failureOf(request("GET", "/tray/status", std::string(64, '0'), endpoint)), "Accès refusé. (403)");

  std::string opened;
  const auto launch = [&](const std::string& address) {
    opened = address;
    return std::optional<Failure>();
  };
  // No failure means success here. The address must be the portal's base, the fixed page and
  // fragment, then exactly 64 more characters for the ticket.
  EXPECT_FALSE(openPortal(TOKEN, "https://portail.example.fr", launch, endpoint));
  EXPECT_EQ(opened.rfind("https://portail.example.fr/collectes.html#liaison=", 0), 0u);
  EXPECT_EQ(opened.size(), std::string("https://portail.example.fr/collectes.html#liaison=").size() + 64);

  // Quitting comes last because it ends the process that the earlier steps talk to. Once the exit
  // code is in, a further request must fail; its text is left open, since only the failure
  // matters.
  ASSERT_EQ(failureOf(request("POST", "/tray/quit", TOKEN, endpoint)), "");
  EXPECT_EQ(engine.waitExit(10s), 0);
  EXPECT_NE(failureOf(request("GET", "/tray/status", TOKEN, endpoint)), "");
}

TEST(TrayClient, EachRequestHasItsOwnConnection) {
  FakeEngine fake(httpReply(200, "{}"));
  request("GET", "/tray/status", TOKEN, fake.endpoint());
  request("GET", "/tray/status", TOKEN, fake.endpoint());
  EXPECT_EQ(fake.connections(), 2);
}

}  // namespace
}  // namespace tolvenar::connector
