#include "report/valuation.hpp"

#include <cmath>
#include <regex>

#include "report/inventory-busy.hpp"
#include "util/text.hpp"
#include "util/file-failure.hpp"
#include "util/json-fields.hpp"

namespace tolvenar {

namespace {

bool matches(std::string_view message, const std::regex& pattern) {
  return std::regex_search(message.begin(), message.end(), pattern);
}

OutcomeKind wordsKind(std::string_view message) {
  if (isSessionLost(message)) return OutcomeKind::SessionLost;
  if (isRetryable(message)) return OutcomeKind::Retryable;
  return OutcomeKind::Failed;
}

}  // namespace

template <typename V, RecordOf<ValuationRequest> R>
void fields(V& v, R& request) {
  v.text("date", request.date);
  v.text("method", request.method);
  v.text("hide", request.hide);
  v.texts("storeIds", request.storeIds);
  v.textIfAny("storeId", request.storeId);
}

Json toJson(const ValuationRequest& request) {
  return FieldWriter::tree(request);
}

FailureClass classifyFailure(const std::exception_ptr& failure) {
  FailureClass out;
  out.message = failureMessage(failure);
  if (!failure) {
    out.kind = wordsKind(out.message);
    return out;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const ValuationError& e) {
    out.kind = e.kind();
    return out;
  } catch (...) {
  }
  // Not one of ours with its kind: Chrome's words, a page script's, a transport failure or an
  // exception of unknown origin. A busy code, or the words are all there is to go on.
  out.kind = isInventoryBusy(failure) ? OutcomeKind::Busy : wordsKind(out.message);
  return out;
}

OutcomeKind classifyText(std::string_view message) {
  return isInventoryBusy(message) ? OutcomeKind::Busy : wordsKind(message);
}

void throwFailure(const FailureClass& failure) {
  switch (failure.kind) {
    case OutcomeKind::Busy:
      throw InventoryBusyError(failure.message);
    case OutcomeKind::BrowserLost:
      throw BrowserLostError(failure.message);
    default:
      throw ValuationError(failure.kind, failure.message);
  }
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
  // Checked after scaling, so a finite amount that overflows to infinity here is refused too,
  // before llround meets a value it cannot represent. 0.125 gives 12.5, hence 13 cents, and -0.125
  // gives -13.
  const double scaled = euros * 100;
  // 2^63 is the first double beyond what std::int64_t holds.
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 9223372036854775808.0) return std::nullopt;
  return std::llround(scaled);
}

// The cast precedes the division so that the cents survive: 1050 gives 10.5, not 10.
double eurosOf(std::int64_t cents) { return static_cast<double>(cents) / 100 + 0.0; }

}  // namespace tolvenar
