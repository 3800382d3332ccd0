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

#include "browser/cdp.hpp"
#include "browser/chrome-launcher.hpp"
#include "platform/process.hpp"
#include "service/http-server.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tolvenar;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long residentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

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
  const std::string chrome = argc > 1 ? argv[1] : (fs::path(TOLVENAR_SOURCE_DIR) / "testing/chrome/google-chrome").string();
  const fs::path profile = fs::temp_directory_path() / "tolvenar-bench-profile";
  fs::remove_all(profile);
  asio::io_context io;
  const std::string page = reportPage();
  http::Server server(io, [&](http::Request&) -> asio::awaitable<http::Reply> {
    co_return http::Reply{200, {{"Content-Type", "text/html; charset=utf-8"}}, page};
  });
  server.listen("127.0.0.1", 0);
  server.start();
  const std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + "/rapport";

  auto work = [&]() -> asio::awaitable<int> {
    auto launched = co_await launchChrome(io, chromeLaunchOptions(chrome, profile.string()));
    auto pages = co_await launched.browser->pages();
    std::shared_ptr<cdp::Tab> tab;
    if (pages.empty()) tab = co_await launched.browser->newTab();
    else tab = co_await launched.browser->attach(pages.front().targetId);

    std::vector<double> trivial;
    for (int i = 0; i < 220; ++i) {
      const auto start = Clock::now();
      co_await tab->evaluate("() => 1");
      if (i >= 20) trivial.push_back(ms(Clock::now() - start));  // the first ones warm up
    }
    std::sort(trivial.begin(), trivial.end());

    co_await tab->navigate(address, std::chrono::seconds(60));
    std::vector<double> reads;
    std::size_t size = 0;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      size = (co_await tab->html()).size();
      reads.push_back(ms(Clock::now() - start));
    }
    std::sort(reads.begin(), reads.end());
    std::printf("trivial evaluation (median of 200): %.3f ms\n", trivial[trivial.size() / 2]);
    std::printf("HTML of a 10,000-row report (%zu bytes, median of 5): %.1f ms\n", size, reads[2]);
    std::printf("engine resident memory: %.1f MB\n", static_cast<double>(residentKb()) / 1024.0);
    co_await launched.browser->close(std::chrono::seconds(10));
    launched.process->kill();
    co_return 0;
  };
  auto done = asio::co_spawn(io, work(), asio::use_future);
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(50));
  const int status = done.get();
  fs::remove_all(profile);
  return status;
}
