#pragma once

// How the route runner treats Hiboutik's failures: how many calculations may run at once,
// how many attempts a store gets, and how long to wait before the next. Which failures are
// worth another attempt is told once, by classifyFailure (report/valuation.hpp).

#include <chrono>
#include <cstddef>

#include "report/valuation.hpp"

namespace tolvenar {

// Hiboutik refuses concurrent valuations in one session: one store at a time.
inline constexpr int MAX_IN_FLIGHT = 1;
// Attempts per store for retryable failures; busy refusals never use one up.
inline constexpr int MAX_ATTEMPTS = 3;
// Wait between two attempts while Hiboutik computes another inventory.
inline constexpr std::chrono::milliseconds RETRY_BUSY_MS{45000};

// Wait before attempt k + 2 (k from 0): 1 s before the second attempt, 2 s before the third.
std::chrono::milliseconds retryWait(int k);

// Within a month the results go to the route's journal, and route.json is written whole at the
// month's end. Between, the journal is folded into route.json at most every five minutes, and
// only once it weighs a sixteenth of route.json, so that a slow store costs no more than a fast one.
inline constexpr std::chrono::minutes FULL_WRITE_INTERVAL{5};
bool fullWriteDue(std::chrono::steady_clock::duration sinceLastWrite, std::size_t journalBytes,
                  std::size_t routeBytes);

}  // namespace tolvenar
