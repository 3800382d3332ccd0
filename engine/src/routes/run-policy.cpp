#include "routes/run-policy.hpp"

#include <regex>

#include "util/text.hpp"

namespace tolvenar {

namespace {

bool matches(std::string_view message, const std::regex& pattern) {
  return std::regex_search(message.begin(), message.end(), pattern);
}

}  // namespace

std::chrono::milliseconds retryWait(int k) {
  return std::chrono::milliseconds(1000 * (k + 1));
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
      message = e.what();
    } catch (...) {
    }
  }
  if (message.empty()) message = "Erreur inconnue";
  return clean(message);
}

}  // namespace tolvenar
