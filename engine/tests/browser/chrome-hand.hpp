#pragma once

// The user's hand in the Chrome an engine under test opened: a DevTools connection of the
// test's own, found through the profile's DevToolsActivePort file.

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "browser-support.hpp"
#include "browser/cdp.hpp"
#include "util/url.hpp"

namespace tolvenar::testing_browser {

class ChromeHand {
 public:
  explicit ChromeHand(boost::asio::io_context& io) : io_(io) {}
  ~ChromeHand() { close(); }

  // Runs a script in the first tab on the origin, then waits for the page it may load.
  void run(const std::filesystem::path& profile, const std::string& origin, const std::string& script) {
    connect(profile);
    runOn(io_, [&]() -> boost::asio::awaitable<void> {
      for (const auto& page : co_await browser_->pages()) {
        if (!isOnOrigin(page.url, origin)) continue;
        auto tab = co_await browser_->attach(page.targetId);
        auto waiter = tab->armLoadWaiter();
        try {
          co_await tab->evaluate(script);
        } catch (const cdp::CdpError&) {
          // The page may go away under the script it just ran: that is the point of it.
        }
        co_await tab->waitLoad(waiter, std::chrono::milliseconds(20000));
        co_return;
      }
      throw std::runtime_error("no tab on " + origin);
    });
  }

  // Opens one more tab on the address, as a user would.
  void open(const std::filesystem::path& profile, const std::string& address) {
    connect(profile);
    runOn(io_, [&]() -> boost::asio::awaitable<void> {
      Json params = Json::object();
      params["url"] = address;
      const std::string method = "Target.createTarget";
      co_await browser_->call(method, params);
      co_await sleepFor(std::chrono::milliseconds(3000));
    });
  }

  // Closes the browser through the connection, if one is open.
  void close() {
    if (!browser_ || !browser_->connected()) return;
    try {
      runOn(io_, [this]() -> boost::asio::awaitable<void> { co_await browser_->close(); });
    } catch (...) {
    }
    browser_.reset();
  }

  // Lets go of a browser whose engine is gone, leaving it open.
  void release() { browser_.reset(); }

 private:
  void connect(const std::filesystem::path& profile) {
    if (browser_ && browser_->connected()) return;
    std::ifstream in(profile / "DevToolsActivePort");
    std::string number, path;
    std::getline(in, number);
    std::getline(in, path);
    if (path.empty()) throw std::runtime_error("no DevTools endpoint in " + (profile / "DevToolsActivePort").string());
    runOn(io_, [&]() -> boost::asio::awaitable<void> {
      browser_ = co_await cdp::Browser::connect(io_, "ws://127.0.0.1:" + number + path);
    });
  }

  boost::asio::io_context& io_;
  std::shared_ptr<cdp::Browser> browser_;
};

}  // namespace tolvenar::testing_browser
