#pragma once

// What a failed valuation means for the route runner and the request pipeline, told where the
// failure is found and carried with it: the runner never has to guess it back from the words.

#include <string>

#include "util/errors.hpp"

namespace tolvenar {

// What the runner does with a valuation: keep it, wait out the lock, stop the route (browser
// or login lost), try again, or record the error.
enum class OutcomeKind { Ok, Busy, BrowserLost, SessionLost, Retryable, Failed };

// The error reply of a failed valuation, by kind: one table for the test valuation and every
// other request that answers one. The codes tell the lock and a lost browser apart for callers
// that hold only a UserError.
struct KindReply {
  OutcomeKind kind;
  int status;
  const char* code;
};

inline constexpr KindReply KIND_REPLIES[] = {
    {OutcomeKind::Ok, 200, ""},
    {OutcomeKind::Busy, 400, "HIBOUTIK_INVENTORY_BUSY"},
    {OutcomeKind::BrowserLost, 400, "HIBOUTIK_BROWSER_LOST"},
    {OutcomeKind::SessionLost, 400, ""},
    {OutcomeKind::Retryable, 400, ""},
    {OutcomeKind::Failed, 400, ""},
};

constexpr const KindReply& replyFor(OutcomeKind kind) {
  for (const KindReply& reply : KIND_REPLIES) {
    if (reply.kind == kind) return reply;
  }
  return KIND_REPLIES[5];
}

constexpr int httpStatus(OutcomeKind kind) { return replyFor(kind).status; }

// A failure's kind and its text for the user, as the runner acts on it.
struct FailureClass {
  OutcomeKind kind = OutcomeKind::Failed;
  std::string message;  // failureMessage of the failure
};

// A failure whose kind is known where it happens: a verdict of the submission watch, a rule of
// the report, a lost login seen by the navigation.
class ValuationError : public UserError {
 public:
  ValuationError(OutcomeKind kind, const std::string& message)
      : UserError(message, httpStatus(kind), replyFor(kind).code), kind_(kind) {}

  OutcomeKind kind() const noexcept { return kind_; }

 private:
  OutcomeKind kind_;
};

// Chrome, the Hiboutik tab or its renderer is gone: no calculation can go on until the user
// opens Hiboutik again. The route runner stops the route with its rows pending, as for a
// lost login, instead of recording errors store after store.
class BrowserLostError : public ValuationError {
 public:
  static constexpr const char* CODE = "HIBOUTIK_BROWSER_LOST";
  explicit BrowserLostError(const std::string& message) : ValuationError(OutcomeKind::BrowserLost, message) {}
};

// A login page where the report was expected.
constexpr const char* SESSION_EXPIRED = "Session Hiboutik expiree : reconnecte-toi.";

}  // namespace tolvenar
