#pragma once

// The shared set-up of the browser tests: the Chromium wrapper, a driven event loop, Chromium
// launched by a test with a page server, and a Hiboutik session (against the simulator or a
// test's own pages) with a fresh profile.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "browser/cdp.hpp"
#include "browser/chrome-launcher.hpp"
#include "hiboutik-sim.hpp"
#include "hiboutik/hiboutik.hpp"
#include "http/server.hpp"
#include "platform/process.hpp"

namespace tolvenar::testing_browser {

inline std::string chromeWrapper() {
  return (std::filesystem::path(TOLVENAR_SOURCE_DIR) / "testing" / "chrome" / "google-chrome").string();
}

inline std::filesystem::path freshFolder(const std::string& prefix) {
  std::random_device random;
  return std::filesystem::temp_directory_path() / (prefix + std::to_string(random()) + std::to_string(random()));
}

inline boost::asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Drives the loop until the coroutine ends; its result or exception comes back.
template <typename F>
auto runOn(boost::asio::io_context& io, F make, std::chrono::seconds limit = std::chrono::seconds(90)) {
  // A loop that ran out of work earlier stays stopped until restarted.
  if (io.stopped()) io.restart();
  auto future = boost::asio::co_spawn(io, make(), boost::asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test coroutine did not finish");
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return future.get();
}

// A page server on a free loopback port, on the test's loop.
struct PageServer {
  std::unique_ptr<http::Server> server;
  std::string base;  // http://127.0.0.1:PORT
};

inline PageServer servePages(boost::asio::io_context& io, http::Handler handler) {
  PageServer pages{std::make_unique<http::Server>(io, std::move(handler)), {}};
  pages.server->listen("127.0.0.1", 0);
  pages.server->start();
  pages.base = "http://127.0.0.1:" + std::to_string(pages.server->port());
  return pages;
}

// Chromium started by the test itself on `profile`, its first tab attached (a new one when it
// shows none).
struct TestChrome {
  LaunchedChrome launched;
  std::shared_ptr<cdp::Tab> tab;
};

inline TestChrome launchTestChrome(boost::asio::io_context& io, const std::filesystem::path& profile) {
  TestChrome chrome;
  chrome.launched = runOn(io, [&]() -> boost::asio::awaitable<LaunchedChrome> {
    co_return co_await launchChrome(io, chromeLaunchOptions(chromeWrapper(), profile.string()));
  });
  chrome.tab = runOn(io, [&]() -> boost::asio::awaitable<std::shared_ptr<cdp::Tab>> {
    const auto pages = co_await chrome.launched.browser->pages();
    // GCC 12 mishandles co_await inside a conditional expression: keep them apart.
    std::shared_ptr<cdp::Tab> tab;
    if (pages.empty())
      tab = co_await chrome.launched.browser->newTab();
    else
      tab = co_await chrome.launched.browser->attach(pages[0].targetId);
    co_return tab;
  });
  return chrome;
}

// Closes the browser politely, then ends its process whatever happened.
inline void closeTestChrome(boost::asio::io_context& io, TestChrome& chrome) {
  chrome.tab.reset();
  if (chrome.launched.browser) {
    runOn(io, [&]() -> boost::asio::awaitable<int> {
      co_await chrome.launched.browser->close(std::chrono::seconds(5));
      co_return 0;
    });
  }
  if (chrome.launched.process) chrome.launched.process->kill();
}

// A Hiboutik session on the test's loop with a fresh Chrome profile, shut down and removed after
// each test. The fixture opens the session on its account with openSession().
class SessionTest : public ::testing::Test {
 protected:
  template <typename F>
  auto run(F make, std::chrono::seconds limit = std::chrono::seconds(90)) {
    return runOn(io_, std::move(make), limit);
  }

  HiboutikOptions options(const std::string& account) {
    return HiboutikOptions{account, [] { return std::optional<std::string>(chromeWrapper()); },
                           [this] { return profile_.string(); }};
  }

  void openSession(const std::string& account) { hiboutik_ = std::make_unique<Hiboutik>(io_, options(account)); }

  void TearDown() override {
    if (hiboutik_) {
      run([this]() -> boost::asio::awaitable<int> {
        co_await hiboutik_->shutdown();
        co_return 0;
      });
      hiboutik_.reset();
    }
    std::error_code ec;
    std::filesystem::remove_all(profile_, ec);
  }

  boost::asio::io_context io_;
  std::filesystem::path profile_ = freshFolder("tolvenar-profile-");
  std::unique_ptr<Hiboutik> hiboutik_;
};

// The session connected to the simulated back office, which asks for no login.
class SimSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    sim_.options().requireLogin = false;
    sim_.listen();
    openSession(sim_.baseUrl());
    run([this]() -> boost::asio::awaitable<Json> { co_return co_await hiboutik_->connect(); });
  }

  sim::HiboutikSim sim_{io_};
};

}  // namespace tolvenar::testing_browser
