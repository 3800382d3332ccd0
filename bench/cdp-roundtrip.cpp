// Drives a real Chromium over the DevTools client and prints: the median time of 200 trivial
// evaluations in a tab, the time to read the HTML of a 10,000-row report page, and this
// process's resident memory. Run under a display: xvfb-run -a build/release/bench/cdp-roundtrip

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench-chrome.hpp"
#include "bench-support.hpp"
#include "browser/cdp.hpp"
#include "browser/chrome-launcher.hpp"
#include "http/server.hpp"
#include "platform/process.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tolvenar;
using bench::Clock;
using bench::ms;

namespace {

// Builds the rows by formula, so each run reads the same bytes: row 1234 gets quantity 10 (1234 %
// 17) and value 234,25. The footer total is fixed text, not the sum of the rows.
std::string reportPage() {
  std::string html = "<!doctype html><html><body><table><thead><tr><th>Produit</th><th>Quantité</th><th>Valeur</th></tr></thead><tbody>";
  for (int i = 0; i < 10000; ++i) {
    html.append("<tr><td>Produit ").append(std::to_string(i)).append("</td><td>").append(std::to_string(i % 17));
    html.append("</td><td>").append(std::to_string(i % 1000)).append(",25</td></tr>");
  }
  return html + "</tbody><tfoot><tr><td>Total</td><td></td><td>1 234 567,89</td></tr></tfoot></table></body></html>";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string chrome = bench::chromeOf(argc, argv);
  const fs::path profile = bench::freshProfile("tolvenar-bench-profile");
  asio::io_context io;
  // Must outlive the server, whose handler keeps a reference to this string and copies it into
  // each reply.
  const std::string page = reportPage();
  const auto server = bench::servePage(io, page);
  const std::string address = "http://127.0.0.1:" + std::to_string(server->port()) + "/rapport";

  // Captures locals by reference, which holds because drive returns only once the coroutine has
  // ended.
  auto work = [&]() -> asio::awaitable<int> {
    bench::BenchChrome browser = co_await bench::openChrome(io, chrome, profile.string());
    auto& tab = browser.tab;

    std::vector<double> trivial;
    for (int i = 0; i < 220; ++i) {
      const auto start = Clock::now();
      co_await tab->evaluate("() => 1");
      if (i >= 20) trivial.push_back(ms(Clock::now() - start));  // the first ones warm up
    }
    std::sort(trivial.begin(), trivial.end());

    // The page server runs on the same event loop, so it can answer this request only while the
    // coroutine is suspended here.
    co_await tab->navigate(address, std::chrono::seconds(60));
    std::vector<double> reads;
    std::size_t size = 0;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      // The time covers bringing the whole HTML into this process, not only producing it in the
      // tab.
      size = (co_await tab->html()).size();
      reads.push_back(ms(Clock::now() - start));
    }
    std::sort(reads.begin(), reads.end());
    // With 200 sorted values this takes index 100, the upper of the two middle ones.
    std::printf("trivial evaluation (median of 200): %.3f ms\n", trivial[trivial.size() / 2]);
    std::printf("HTML of a 10,000-row report (%zu bytes, median of 5): %.1f ms\n", size, reads[2]);
    // Counts this process alone, without Chromium's; an unreadable figure (-1) would print as
    // -0.0.
    std::printf("engine resident memory: %.1f MB\n", static_cast<double>(bench::statusKb("VmRSS:")) / 1024.0);
    co_await bench::closeChrome(browser);
    co_return 0;
  };
  const int status = bench::drive(io, work);
  // Comes after closeChrome, since a running browser still uses its profile folder.
  fs::remove_all(profile);
  return status;
}
