// The tray's balloons for the engine's finished work, read from a fake engine under Wine.

#include "win32/win32.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvenar::connector::win32 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string TOKEN(64, 'd');

// Answers every GET /tray/status with the body it is given, or drops the connection while
// the body is empty, as an engine that stopped answering would.
class FakeEngine {
 public:
  FakeEngine() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeEngine() {
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void answer(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }

 private:
  void serve() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) continue;
      asio::streambuf head;
      asio::read_until(socket, head, "\r\n\r\n", ec);
      if (ec) continue;
      std::string body;
      {
        std::lock_guard lock(mu_);
        body = body_;
      }
      if (body.empty()) continue;
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      asio::write(socket, asio::buffer(reply), ec);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::string body_;
  std::atomic<bool> stopping_ = false;
};

struct Shown {
  DWORD message;
  UINT flags;
  std::string title;
  std::string text;
  DWORD infoFlags;
};

std::string status(const std::string& lastFinished) {
  return R"({"code":"0123456789abcdef0123456789abcdef0123","busy":false,"connected":false,"shutting":false,)"
         R"("lastFinished":)" +
         lastFinished + "}";
}

std::string route(const std::string& phase, const std::string& time, const std::string& message) {
  return R"({"kind":"route","id":"2026-12-mensuelle","phase":")" + phase +
         R"(","counts":{"valued":478,"errors":2,"skipped":0,"total":480},"message":")" + message + R"(","time":")" +
         time + R"("})";
}

TEST(Win32Notices, AFinishedRouteIsShownOnceAsABalloon) {
  FakeEngine engine;
  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof icon;
  icon.uID = 1;
  std::vector<Shown> shown;
  NoticeWatcher watcher(
      icon,
      [&](DWORD message, NOTIFYICONDATAW& data) {
        shown.push_back({message, data.uFlags, narrow(data.szInfoTitle), narrow(data.szInfo), data.dwInfoFlags});
        return true;
      },
      TrayEndpoint{engine.port(), std::chrono::milliseconds(2500)});

  // The tray's first reading: a route that ended before it started is not told.
  engine.answer(status(route("done", "2027-01-04T03:00:00.000Z", "Route terminée : 478 OK")));
  watcher.poll(TOKEN);
  EXPECT_TRUE(shown.empty());
  engine.answer(status("null"));  // the engine restarted
  watcher.poll(TOKEN);
  EXPECT_TRUE(shown.empty());

  // The night's route ends: one balloon, however often it is read again, and none lost to a
  // reading that failed in between.
  engine.answer("");
  watcher.poll(TOKEN);
  engine.answer(status(route("done", "2027-01-05T03:12:00.000Z", "Route terminée : 478 OK")));
  watcher.poll(TOKEN);
  watcher.poll(TOKEN);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].message, static_cast<DWORD>(NIM_MODIFY));
  EXPECT_EQ(shown[0].flags, static_cast<UINT>(NIF_INFO));
  EXPECT_EQ(shown[0].title, "Route terminée");
  EXPECT_EQ(shown[0].text, "Route terminée : 478 magasins valorisés, 2 erreurs.");
  EXPECT_EQ(shown[0].infoFlags, static_cast<DWORD>(NIIF_INFO));

  // Resumed and stopped by a lost login: a warning that says what to do.
  engine.answer(status(route("interrupted", "2027-01-05T04:00:00.000Z",
                             "Protection automatique : Session Hiboutik expiree : reconnecte-toi. Reprends la route "
                             "après correction.")));
  watcher.poll(TOKEN);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, "Route interrompue");
  EXPECT_EQ(shown[1].text, "Session Hiboutik expirée : reconnecte-toi puis reprends la route.");
  EXPECT_EQ(shown[1].infoFlags, static_cast<DWORD>(NIIF_WARNING));
}

}  // namespace
}  // namespace tolvenar::connector::win32
