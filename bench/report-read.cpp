// Reads generated Stock reports in every layout of report-layouts.hpp (a plain table, a back
// office page with its header, menu and entities, families with sub-totals), of 1,000, 10,000
// and 50,000 product rows (or, with --html FILE, the given report), in a real Chromium, and
// prints, per report, the median time from "report shown in the tab" to "amount certified" (the
// page read in place) with the page script's share, the size of its answer and the rules' time,
// the same reading for the report as an answer's text, held by the tab that fetched it (a
// replay) or sent to it (a form's answer read from the network), the fastest run of each (the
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
#include "report-layouts.hpp"
#include "browser/cdp.hpp"
#include "browser/chrome-launcher.hpp"
#include "hiboutik/page-scripts.hpp"
#include "hiboutik/report-reading.hpp"
#include "http/server.hpp"
#include "platform/process.hpp"
#include "report/valuation.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tolvenar;
using bench::Clock;
using bench::median;
using bench::ms;

namespace {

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
  struct Report {
    std::string name;
    testing_support::GeneratedReport generated;  // products -1: whatever the file holds
  };
  std::vector<Report> reports;
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 2;
    }
    reports.push_back({fs::path(file).filename().string(),
                       {std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), -1, -1}});
  } else {
    for (const auto& [layout, name] : testing_support::reportLayouts()) {
      for (const int rows : {1000, 10000, 50000}) reports.push_back({name, testing_support::generateReport(layout, rows)});
    }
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
    // The page script timed inside the page, and the size of its answer (tables and texts).
    const std::string timed = "(t, w, s, e) => { const read = " + script +
                              "; const start = performance.now(); const m = read(t, w, s, e); "
                              "return [performance.now() - start, m.tables.reduce((n, t) => n + t.length, 0) + "
                              "m.pageText.length + (m.bodyText ? m.bodyText.length : 0)]; }";

    std::printf("%-12s %7s %9s | %20s | %12s %11s %9s | %20s | %20s | %20s | %14s\n", "layout", "rows", "HTML (MB)",
                "in place (ms) med/min", "page script", "answer (KB)", "rules", "held answer med/min", "whole replay med/min",
                "text sent med/min", "amount");
    bool withinTargets = true;
    for (const auto& report : reports) {
      page = report.generated.html;
      const int expected = report.generated.products;
      co_await tab->navigate(address, std::chrono::seconds(120));
      const int runs = page.size() > 3'000'000 ? 7 : 15;
      std::vector<double> inPlace;
      std::vector<double> asText;
      parser::ValuationResult first;
      const auto expectedResult = [&](const parser::ValuationResult& result) {
        if (expected < 0) return result.amountCents == first.amountCents;
        return result.amountCents == report.generated.totalCents && result.products == expected &&
               result.verification == "total verifie";
      };
      for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        const parser::ValuationResult result = co_await parser::readReport(*tab);
        inPlace.push_back(ms(Clock::now() - start));
        if (i == 0) first = result;
        if (!expectedResult(result)) {
          std::fprintf(stderr, "%s, %d rows: unexpected result in place\n", report.name.c_str(), expected);
          co_return 1;
        }
      }
      // Where the in-place time goes: the page script (timed inside the page) and the rules on
      // its answer; the rest is the answer's way over DevTools.
      std::vector<double> inPage;
      std::vector<double> rules;
      double answerKb = 0;
      Json args = Json::array();
      args.push_back(nullptr);
      args.push_back(false);
      args.push_back(nullptr);
      args.push_back(parser::modelElision());
      for (int i = 0; i < runs; ++i) {
        const Json took = co_await tab->evaluate(timed, args);
        inPage.push_back(took[0].get<double>());
        answerKb = took[1].get<double>() / 1024.0;
        const Json answer = co_await tab->evaluate(script, args);
        const auto start = Clock::now();
        const parser::ValuationResult result = parser::parseReport(parser::reportModel(answer));
        rules.push_back(ms(Clock::now() - start));
        if (!expectedResult(result)) co_return 1;
      }
      for (int i = 0; i < runs; ++i) {
        const std::string body = page;
        const auto start = Clock::now();
        const parser::ValuationResult result = co_await parser::parseReportText(*tab, body);
        asText.push_back(ms(Clock::now() - start));
        if (!expectedResult(result)) {
          std::fprintf(stderr, "%s, %d rows: unexpected result as text\n", report.name.c_str(), expected);
          co_return 1;
        }
      }
      // The answer a replay fetched, held by the tab: timed from its arrival in the engine, as a
      // replay reads it (the tab reads its model while the answer travels); the whole replay,
      // the report's way through the browser included, beside it.
      std::vector<double> held;
      std::vector<double> whole;
      for (int i = 0; i < runs; ++i) {
        Json request = Json::object();
        request["method"] = "GET";
        request["url"] = address;
        request["headers"] = Json::object();
        request["body"] = nullptr;
        request["timeoutMs"] = 60000;
        request["token"] = "bench" + std::to_string(i);
        const Json replayArgs = parser::replayArguments(std::move(request));
        const auto sent = Clock::now();
        const Json fetched = co_await tab->evaluate(parser::replayScript(), replayArgs);
        const std::string body = fetched.value("body", "");
        const auto start = Clock::now();
        const parser::ValuationResult result = co_await parser::parseHeldAnswer(*tab, body, "bench" + std::to_string(i));
        held.push_back(ms(Clock::now() - start));
        whole.push_back(ms(Clock::now() - sent));
        if (!expectedResult(result)) {
          std::fprintf(stderr, "%s, %d rows: unexpected result from the held answer\n", report.name.c_str(), expected);
          co_return 1;
        }
      }
      const Figure place = figure(inPlace);
      const Figure text = figure(asText);
      const Figure kept = figure(held);
      const Figure replayed = figure(whole);
      // Targets: in place, 10,000 rows in 100 ms and 50,000 in 500 ms; as text, 10,000 in 150 ms.
      const int rows = first.products;
      if ((rows == 10000 && (place.median > 100 || kept.median > 150)) || (rows == 50000 && place.median > 500)) {
        withinTargets = false;
      }
      std::printf("%-12s %7d %9.1f | %13.1f %6.1f | %12.1f %11.0f %9.1f | %13.1f %6.1f | %13.1f %6.1f | %13.1f %6.1f | %14.2f\n",
                  report.name.c_str(), rows, static_cast<double>(page.size()) / 1e6, place.median, place.fastest, median(inPage),
                  answerKb, median(rules), kept.median, kept.fastest, replayed.median, replayed.fastest, text.median, text.fastest,
                  eurosOf(first.amountCents));
      std::fflush(stdout);
    }
    std::printf("targets: in place 10,000 rows <= 100 ms and 50,000 rows <= 500 ms, an answer's text (held by the tab)"
                " 10,000 rows <= 150 ms: %s\n",
                withinTargets ? "met" : "MISSED");
    std::printf("peak resident memory of this process: %.1f MB\n", static_cast<double>(bench::statusKb("VmHWM:")) / 1024.0);
    co_await bench::closeChrome(browser);
    co_return 0;
  };
  const int status = bench::drive(io, work);
  fs::remove_all(profile);
  return status;
}
