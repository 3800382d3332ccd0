/*
 * Sorts a failed send into a class by searching its lower-cased message, then turns that class and
 * the run of failures into a wait. The tests run in order and the first match wins, so a 429
 * message that also speaks of a quota is Quota, not RateLimit.
 */
#include "publication/publish-retry.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "util/fold.hpp"

namespace tolvenar {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// "Supabase (4" followed by two digits, other than 429.
bool otherRefusal(std::string_view lower) {
  for (std::size_t at = lower.find("supabase (4"); at != std::string_view::npos;
       at = lower.find("supabase (4", at + 1)) {
    // The searched text has 11 characters, so `d` is the second digit of the status and `d - 1`
    // its 4. A 429 does not end the search: a later status in the message can still match.
    const std::size_t d = at + 11;
    if (d + 1 < lower.size() && std::isdigit(static_cast<unsigned char>(lower[d])) &&
        std::isdigit(static_cast<unsigned char>(lower[d + 1])) && lower.substr(d - 1, 3) != "429") {
      return true;
    }
  }
  return false;
}

}  // namespace

PublishFailure classifyPublishFailure(std::string_view message) {
  const std::string lower = lowerLatin(message);
  if (contains(lower, "quota") || contains(lower, "limite préventive") ||
      contains(lower, "stockage saturé")) {
    return PublishFailure::Quota;
  }
  // "token is invalid" matches, "invalid token" does not: the second word is looked for after the
  // first.
  const auto token = lower.find("token");
  if (contains(lower, "supabase (401)") || contains(lower, "supabase (403)") || contains(lower, "expiré") ||
      contains(lower, "expired") || contains(lower, "refresh token") ||
      (token != std::string::npos && lower.find("invalid", token + 5) != std::string::npos)) {
    return PublishFailure::Auth;
  }
  if (contains(lower, "supabase (429)")) return PublishFailure::RateLimit;
  if (otherRefusal(lower)) return PublishFailure::Refusal;
  return PublishFailure::Transient;
}

std::chrono::milliseconds publishRetryDelay(PublishFailure failure, int failures,
                                            std::chrono::milliseconds base,
                                            std::chrono::milliseconds longDelay) {
  if (failure == PublishFailure::RateLimit) return std::max(longDelay, base);
  std::int64_t factor = 1;
  // Failures 1, 2, 3 and 4 give factors 1, 3, 9 and 27, and later ones stay at 27.
  for (int k = 0; k < std::min(std::max(failures - 1, 0), 3); ++k) factor *= 3;
  return std::min(base * factor, longDelay);
}

}  // namespace tolvenar
