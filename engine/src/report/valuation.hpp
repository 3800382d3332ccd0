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

#include "util/errors.hpp"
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

// Chrome, the Hiboutik tab or its renderer is gone: no calculation can go on until the user
// opens Hiboutik again. The route runner stops the route with its rows pending, as for a
// lost login, instead of recording errors store after store.
class BrowserLostError : public UserError {
 public:
  static constexpr const char* CODE = "HIBOUTIK_BROWSER_LOST";
  explicit BrowserLostError(const std::string& message) : UserError(message, 400, CODE) {}
};

// What the runner does with a valuation: keep it, wait out the lock, stop the route (browser
// or login lost), try again, or record the error.
enum class OutcomeKind { Ok, Busy, BrowserLost, SessionLost, Retryable, Failed };

struct FailureClass {
  OutcomeKind kind = OutcomeKind::Failed;
  std::string message;  // failureMessage of the failure
};

// The one reading of a failed valuation: the lock first, then a lost browser, a lost login,
// and what is worth another attempt.
FailureClass classifyFailure(const std::exception_ptr& failure);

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
