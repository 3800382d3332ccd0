#pragma once

// How the route runner treats Hiboutik's failures: how many calculations may run at once,
// which failures are worth another attempt, and how long to wait before it.

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

namespace tolvenar {

// Hiboutik refuses concurrent valuations in one session: one store at a time.
inline constexpr int MAX_IN_FLIGHT = 1;
// Attempts per store for retryable failures; busy refusals never use one up.
inline constexpr int MAX_ATTEMPTS = 3;
// Wait between two attempts while Hiboutik computes another inventory.
inline constexpr std::chrono::milliseconds RETRY_BUSY_MS{45000};

// Wait before attempt k + 2 (k from 0): 1 s before the second attempt, 2 s before the third.
std::chrono::milliseconds retryWait(int k);

// Network trouble, time-outs, HTTP 429 and 5xx, a report not found yet: worth another attempt.
bool isRetryable(std::string_view message);

// Words of a lost Hiboutik login: going on would only record errors.
bool isSessionLost(std::string_view message);

// The failure's message for the user: "Erreur inconnue" when it has none, control characters
// as spaces, at most 400 characters.
std::string failureMessage(const std::exception_ptr& failure);

}  // namespace tolvenar
