#include "report/valuation.hpp"

#include <cmath>
#include <regex>

#include "report/inventory-busy.hpp"
#include "util/text.hpp"
#include "util/file-failure.hpp"

namespace tolvenar {

namespace {

bool matches(std::string_view message, const std::regex& pattern) {
  return std::regex_search(message.begin(), message.end(), pattern);
}

bool isBrowserLost(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const UserError& e) {
    return e.code() == BrowserLostError::CODE;
  } catch (...) {
  }
  return false;
}

}  // namespace

Json toJson(const ValuationRequest& request) {
  Json out = Json::object();
  out["date"] = request.date;
  out["method"] = request.method;
  out["hide"] = request.hide;
  out["storeIds"] = request.storeIds;
  if (!request.storeId.empty()) out["storeId"] = request.storeId;
  return out;
}

FailureClass classifyFailure(const std::exception_ptr& failure) {
  FailureClass out;
  out.message = failureMessage(failure);
  if (isInventoryBusy(failure)) {
    out.kind = OutcomeKind::Busy;
  } else if (failure && isBrowserLost(failure)) {
    out.kind = OutcomeKind::BrowserLost;
  } else if (isSessionLost(out.message)) {
    out.kind = OutcomeKind::SessionLost;
  } else if (isRetryable(out.message)) {
    out.kind = OutcomeKind::Retryable;
  } else {
    out.kind = OutcomeKind::Failed;
  }
  return out;
}

bool isRetryable(std::string_view message) {
  static const std::regex pattern(
      R"(HTTP (429|5\d\d)|timed?\s?out|network|fetch|abort|tableau de valorisation introuvable|)"
      R"(rapport verifiable|execution context was destroyed|ERR_|ECONNRESET|socket)",
      std::regex::ECMAScript | std::regex::icase);
  return matches(message, pattern);
}

bool isSessionLost(std::string_view message) {
  static const std::regex pattern(R"(session.*expir|reconnecte|connexion.*hiboutik|page stock ou session)",
                                  std::regex::ECMAScript | std::regex::icase);
  return matches(message, pattern);
}

std::string failureMessage(const std::exception_ptr& failure) {
  std::string message;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      message = userMessage(e);
    } catch (...) {
    }
  }
  if (message.empty()) message = "Erreur inconnue";
  return clean(message);
}

std::optional<std::int64_t> centsOf(double euros) {
  const double scaled = euros * 100;
  // 2^63 is the first double beyond what std::int64_t holds.
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 9223372036854775808.0) return std::nullopt;
  return std::llround(scaled);
}

double eurosOf(std::int64_t cents) { return static_cast<double>(cents) / 100 + 0.0; }

}  // namespace tolvenar
