#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/store-records.hpp"
#include "util/json.hpp"

namespace tolvenar {

struct Preparation;

struct JournalEntry {
  std::string time;
  std::string text;
};

// The process-wide state of the service. It lives on the event loop's thread only:
// flags and counters change between two waits, never concurrently.
struct ServiceState {
  static constexpr std::size_t JOURNAL_SIZE = 50;

  bool shutting = false;
  std::shared_ptr<Preparation> catchupPreview;  // the last catch-up analysis, until its start
  std::optional<SharedRegistry> sharedRegistry;  // none: no editor connected, or its reading failed
  std::deque<JournalEntry> journal;

  // Where the groups come from, as the replies name it.
  const char* registrySource() const { return sharedRegistry ? "central" : "unavailable"; }

  // Adds a cleaned notice to the service journal, dropping the oldest beyond 50.
  void event(std::string_view text);
};

}  // namespace tolvenar
