#pragma once

// Whether a report read after a form submission can belong to that submission rather than
// to an earlier report still on screen, and elapsed times for display.

#include <chrono>
#include <string>

namespace tolvenar {

struct FreshnessFacts {
  bool changed = false;              // the table differs from the one read before the click
  bool completedSubmission = false;  // a request carrying this submission has finished
  bool navigated = false;            // the main frame navigated after the click
  bool controlsMatch = false;        // the form still holds the requested values
  bool pending = false;              // a request carrying this submission is in flight
  std::chrono::milliseconds stableFor{0};  // how long the same amount and count have been read
  std::chrono::milliseconds elapsed{0};    // since the click
};

constexpr std::chrono::milliseconds MIN_ELAPSED_MS{1800};
constexpr std::chrono::milliseconds MIN_STABLE_MS{1200};

bool canAcceptReport(const FreshnessFacts& facts);

// HH:MM:SS, the hours unbounded; a negative or non-finite count reads as 0.
std::string formatElapsed(double milliseconds);

}  // namespace tolvenar
