#pragma once

// One store's valuation as the route runner and the back-office automation share it: the
// request, handed through unchanged from the route to the in-page scripts, and the one
// classification of a failed valuation that the runner acts on.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/valuation-failure.hpp"
#include "util/json.hpp"

namespace tolvenar {

struct ValuationRequest {
  std::string date;    // YYYY-MM-DD
  std::string method;  // the value of the method option, empty when the form has none
  std::string hide;    // the value of the hide option, empty when the form has none
  std::vector<std::string> storeIds;  // the route's or the test's selection, carried along
  std::string storeId;                // the store valued; empty until one is chosen
};

// As the in-page scripts read it; a store not chosen yet is left out, so that no control is
// set to it.
Json toJson(const ValuationRequest& request);

// The one reading of a failed valuation: the kind it carries when it was told where it
// happened (ValuationError), else the kind its words give (classifyText).
FailureClass classifyFailure(const std::exception_ptr& failure);

// The kind that a failure's words give, for what only arrives as text: Chrome's own errors,
// an in-page script's refusal or exception, a transport failure, an exception of unknown
// origin. The lock first, then a lost login, then what is worth another attempt.
OutcomeKind classifyText(std::string_view message);

// Throws the failure as its kind's error: InventoryBusyError for the lock, BrowserLostError for
// a lost browser, else a ValuationError.
[[noreturn]] void throwFailure(const FailureClass& failure);

// Network trouble, time-outs, HTTP 429 and 5xx, a report not found yet: worth another attempt.
bool isRetryable(std::string_view message);

// Words of a lost Hiboutik login: going on would only record errors.
bool isSessionLost(std::string_view message);

// The failure's message for the user: "Erreur inconnue" when it has none, control characters
// as spaces, at most 400 characters.
std::string failureMessage(const std::exception_ptr& failure);

// Euros as whole cents (half a cent away from zero, as the amounts are already rounded); none
// when the amount is not a finite number or too large to count in cents.
std::optional<std::int64_t> centsOf(double euros);

// Whole cents as the euros written in JSON (1234.5 for 123450).
double eurosOf(std::int64_t cents);

}  // namespace tolvenar
