// Reads generated Stock reports of 100 to 50,000 product rows (or, with --html FILE, the given
// report) in a real Chromium and prints, per report, the median time from "report shown in the
// tab" to "amount certified" (the page read in place) with the page script's share, the size of
// its answer and the rules' time, the page script and its answer when every cell is sent, the
// same reading for the report handed over as an answer's text, the fastest run of each (the
// machine is shared), and this process's peak resident memory.
// Run under a display: xvfb-run -a build/release/bench/report-read [--html FILE] [CHROME]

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
#include "hiboutik/page-scripts.hpp"
#include "hiboutik/report-reading.hpp"
#include "platform/process.hpp"
#include "report/valuation.hpp"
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
// a reference and a product name (words, as a shop names its products) per row, the total in
// the tfoot.
std::string reportPage(int rows) {
  static const char* const NAMES[] = {"Bougie parfumée", "Plaid en laine", "Tasse émaillée", "Carnet de notes",
                                      "Lampe à poser", "Coussin brodé", "Savon d’Alep", "Panier tressé"};
  static const char* const SHADES[] = {"figue", "gris perle", "bleu nuit", "terracotta", "vert sauge", "naturel"};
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
    html += "<tr><td>REF-" + std::to_string(100000 + i) + "</td><td>" + NAMES[i % 8] + " " + SHADES[(i / 8) % 6] + "</td><td>" +
            std::to_string(quantity) + "</td><td>" + euros(unit) + "</td><td>" + euros(quantity * unit) + "</td></tr>\n";
  }
  return html + "</tbody><tfoot><tr><td colspan=\"4\">Total général</td><td>" + euros(total) +
         "</td></tr></tfoot></table></div></body></html>";
}

// Median and fastest of a series, as the table prints them.
struct Figure {
  double median;
  double fastest;
};

Figure figure(const std::vector<double>& times) { return {median(times), *std::min_element(times.begin(), times.end())}; }

}  // namespace

int main(int argc, char** argv) {
  // report-read [--html FILE] [CHROME]: the generated reports, or the given one alone.
  std::string file;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--html" && i + 1 < argc) file = argv[++i];
    else rest.push_back(argv[i]);
  }
  const std::string chrome = bench::chromeOf(static_cast<int>(rest.size()), rest.data());
  std::vector<std::pair<int, std::string>> reports;  // expected rows (-1: whatever the file holds), HTML
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 2;
    }
    reports.emplace_back(-1, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  } else {
    for (const int rows : {100, 1000, 10000, 50000}) reports.emplace_back(rows, reportPage(rows));
  }
  const fs::path profile = bench::freshProfile("tolvenar-bench-report-profile");
  asio::io_context io;
  std::string page;
  const auto server = bench::servePage(io, page);
  const std::string address = "http://127.0.0.1:" + std::to_string(server->port()) + "/rapport";

  auto work = [&]() -> asio::awaitable<int> {
    bench::BenchChrome browser = co_await bench::openChrome(io, chrome, profile.string());
    auto& tab = browser.tab;
    const std::string script(pageScript(PageScript::REPORT_MODEL));
    // The page script timed inside the page, every cell sent or only those the rules read.
    const std::string timed = "(t, w, s, e) => { const read = " + script +
                              "; const start = performance.now(); const m = read(t, w, s, e); "
                              "return [performance.now() - start, m.tables.reduce((n, t) => n + t.length, 0)]; }";

    std::printf("%8s %9s | %20s | %12s %11s %9s | %16s %11s | %20s | %12s %9s\n", "rows", "HTML (MB)", "in place (ms) med/min",
                "page script", "answer (KB)", "rules", "every cell: page", "answer (KB)", "as text (ms) med/min", "amount",
                "RSS (MB)");
    for (const auto& [expected, html] : reports) {
      page = html;
      co_await tab->navigate(address, std::chrono::seconds(120));
      const int runs = page.size() > 3'000'000 ? 7 : 15;
      std::vector<double> inPlace;
      std::vector<double> asText;
      parser::ValuationResult first;
      for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        const parser::ValuationResult result = co_await parser::readReport(*tab);
        inPlace.push_back(ms(Clock::now() - start));
        if (i == 0) first = result;
        if (result.amountCents != first.amountCents || (expected >= 0 && (result.verification != "total verifie" || result.products != expected))) {
          std::fprintf(stderr, "unexpected result for %d rows\n", expected);
          co_return 1;
        }
      }
      // Where the in-place time goes: the page script (timed inside the page) and the rules on
      // its answer; the rest is the answer's way over DevTools. Beside it, the script sending
      // every cell, as before cells no rule reads were left out.
      std::vector<double> inPage;
      std::vector<double> inPageWhole;
      std::vector<double> rules;
      double answerKb = 0;
      double wholeKb = 0;
      for (const bool elide : {true, false}) {
        Json args = Json::array();
        args.push_back(nullptr);
        args.push_back(false);
        args.push_back(nullptr);
        args.push_back(elide ? parser::modelElision() : Json());
        for (int i = 0; i < runs; ++i) {
          const Json took = co_await tab->evaluate(timed, args);
          (elide ? inPage : inPageWhole).push_back(took[0].get<double>());
          (elide ? answerKb : wholeKb) = took[1].get<double>() / 1024.0;
          if (!elide) continue;
          const Json answer = co_await tab->evaluate(script, args);
          const auto start = Clock::now();
          const parser::ValuationResult result = parser::parseReport(parser::reportModel(answer));
          rules.push_back(ms(Clock::now() - start));
          if (result.amountCents != first.amountCents) co_return 1;
        }
      }
      for (int i = 0; i < runs; ++i) {
        const std::string body = page;
        const auto start = Clock::now();
        const parser::ValuationResult result = co_await parser::parseReportText(*tab, body);
        asText.push_back(ms(Clock::now() - start));
        if (result.amountCents != first.amountCents) co_return 1;
      }
      const Figure place = figure(inPlace);
      const Figure text = figure(asText);
      std::printf("%8d %9.1f | %13.1f %6.1f | %12.1f %11.0f %9.1f | %16.1f %11.0f | %13.1f %6.1f | %12.2f %9.1f\n", first.products,
                  static_cast<double>(page.size()) / 1e6, place.median, place.fastest, median(inPage), answerKb, median(rules),
                  median(inPageWhole), wholeKb, text.median, text.fastest, eurosOf(first.amountCents),
                  static_cast<double>(bench::statusKb("VmHWM:")) / 1024.0);
      std::fflush(stdout);
    }
    std::printf("target: a 10,000-row report read in place in <= 50 ms\n");
    co_await bench::closeChrome(browser);
    co_return 0;
  };
  const int status = bench::drive(io, work);
  fs::remove_all(profile);
  return status;
}
