#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/registry.hpp"
#include "util/json.hpp"

namespace tolvenar {
struct Route;
struct Preparation;
}

namespace tolvenar {

struct StoreChoice {
  std::string id;
  std::string name;
  bool checked = false;
};

struct AnalysedOption {
  std::string value;
  std::string text;
};

// What the last Stock analysis found, besides its stores (`ServiceState::stores`).
struct StockAnalysisRecord {
  std::string date;
  std::vector<AnalysedOption> methods;
  std::string method;
  std::vector<AnalysedOption> hides;
  std::string hide;
  std::string page;
};

// The analysis as the setup and the discover reply show it: stores, date, methods, method,
// hides, hide, page.
Json toJson(const StockAnalysisRecord& analysis, const std::vector<StoreChoice>& stores);

struct TestState {
  std::optional<std::string> startedAt;
  std::optional<double> elapsedMs;
  Json preview;  // null until a test has run
  std::string status = "idle";
  std::string note;
};

struct JournalEntry {
  std::string time;
  std::string text;
};

// The process-wide state of the service. It lives on the event loop's thread only:
// flags and counters change between two waits, never concurrently.
struct ServiceState {
  static constexpr std::size_t JOURNAL_SIZE = 50;

  bool shutting = false;
  std::optional<StockAnalysisRecord> analysis;  // none: no Stock analysis yet
  std::vector<StoreChoice> stores;
  std::shared_ptr<Route> currentRun;  // the last launched route, or the one the runner holds
  std::shared_ptr<Preparation> catchupPreview;  // the last catch-up analysis, until its start
  std::optional<SharedRegistry> sharedRegistry;  // none: no editor connected, or its reading failed
  TestState testState;
  std::deque<JournalEntry> journal;

  // Where the groups come from, as the replies name it.
  const char* registrySource() const { return sharedRegistry ? "central" : "unavailable"; }

  // Adds a cleaned notice to the service journal, dropping the oldest beyond 50.
  void event(std::string_view text);
};

}  // namespace tolvenar
