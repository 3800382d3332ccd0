// Reads generated Stock reports of 100 to 50,000 product rows in a real Chromium and prints,
// per size, the median time from "report shown in the tab" to "amount certified" (the page read
// in place), the same for the report handed over as an answer's text, the fastest run of each
// (the machine is shared), and this process's peak resident memory. Run under a display: xvfb-run -a build/release/bench/report-read

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench-chrome.hpp"
#include "bench-support.hpp"
#include "browser/cdp.hpp"
#include "browser/chrome-launcher.hpp"
#include "hiboutik/report-reading.hpp"
#include "platform/process.hpp"
#include "service/http-server.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tolvenar;
using bench::Clock;
using bench::median;
using bench::ms;

namespace {

std::string euros(long long cents) {
  const std::string whole = std::to_string(cents / 100);
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += "\xC2\xA0";
    grouped += whole[i];
  }
  const long long part = cents % 100;
  return grouped + "," + (part < 10 ? "0" : "") + std::to_string(part) + "\xC2\xA0\xE2\x82\xAC";
}

// A report as Hiboutik lays it out: a page around one table, a group heading every 50 rows,
// the total in the tfoot.
std::string reportPage(int rows) {
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Synthèses</title></head><body>"
      "<nav><a href=\"/\">Ventes</a> <a href=\"/\">Synthèses</a></nav><div id=\"resultat_inventaire\">"
      "<table class=\"table table-striped\"><thead><tr><th>Référence</th><th>Désignation</th><th>Quantité</th>"
      "<th>P.U.</th><th>Total</th></tr></thead><tbody>\n";
  long long total = 0;
  for (int i = 0; i < rows; ++i) {
    if (i % 50 == 0) html += "<tr><td colspan=\"5\">Rayon " + std::to_string(i / 50 + 1) + "</td></tr>\n";
    const int quantity = i % 17 + 1;
    const long long unit = 100 + (i * 37) % 9000;
    total += quantity * unit;
    html += "<tr><td>REF-" + std::to_string(100000 + i) + "</td><td>Produit n° " + std::to_string(i) + "</td><td>" +
            std::to_string(quantity) + "</td><td>" + euros(unit) + "</td><td>" + euros(quantity * unit) + "</td></tr>\n";
  }
  return html + "</tbody><tfoot><tr><td colspan=\"4\">Total général</td><td>" + euros(total) +
         "</td></tr></tfoot></table></div></body></html>";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string chrome = bench::chromeOf(argc, argv);
  const fs::path profile = bench::freshProfile("tolvenar-bench-report-profile");
  asio::io_context io;
  std::string page;
  const auto server = bench::servePage(io, page);
  const std::string address = "http://127.0.0.1:" + std::to_string(server->port()) + "/rapport";

  auto work = [&]() -> asio::awaitable<int> {
    bench::BenchChrome browser = co_await bench::openChrome(io, chrome, profile.string());
    auto& tab = browser.tab;

    std::printf("%8s %10s %22s %22s %12s %14s\n", "rows", "HTML (MB)", "in place (ms) med/min", "as text (ms) med/min",
                "amount", "peak RSS (MB)");
    for (const int rows : {100, 1000, 10000, 50000}) {
      page = reportPage(rows);
      co_await tab->navigate(address, std::chrono::seconds(120));
      const int runs = rows >= 50000 ? 7 : 15;
      std::vector<double> inPlace;
      std::vector<double> asText;
      double amount = 0;
      for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        const parser::ValuationResult result = co_await parser::readReport(*tab);
        inPlace.push_back(ms(Clock::now() - start));
        amount = result.amount;
        if (result.verification != "total verifie" || result.products != rows) {
          std::fprintf(stderr, "unexpected result for %d rows\n", rows);
          co_return 1;
        }
      }
      for (int i = 0; i < runs; ++i) {
        const std::string body = page;
        const auto start = Clock::now();
        const parser::ValuationResult result = co_await parser::parseReportText(*tab, body);
        asText.push_back(ms(Clock::now() - start));
        if (result.amount != amount) co_return 1;
      }
      std::printf("%8d %10.1f %14.1f %7.1f %14.1f %7.1f %12.2f %14.1f\n", rows, static_cast<double>(page.size()) / 1e6,
                  median(inPlace), *std::min_element(inPlace.begin(), inPlace.end()), median(asText),
                  *std::min_element(asText.begin(), asText.end()), amount, static_cast<double>(bench::statusKb("VmHWM:")) / 1024.0);
      std::fflush(stdout);
    }
    co_await bench::closeChrome(browser);
    co_return 0;
  };
  const int status = bench::drive(io, work);
  fs::remove_all(profile);
  return status;
}
