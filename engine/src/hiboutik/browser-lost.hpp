#pragma once

// Chrome, the Hiboutik tab or its renderer is gone: no calculation can go on until the user
// opens Hiboutik again. The route runner stops the route with its rows pending, as for a
// lost login, instead of recording errors store after store.

#include <exception>

#include "util/errors.hpp"

namespace tolvenar {

class BrowserLostError : public UserError {
 public:
  static constexpr const char* CODE = "HIBOUTIK_BROWSER_LOST";
  explicit BrowserLostError(const std::string& message) : UserError(message, 400, CODE) {}
};

inline bool isBrowserLost(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const UserError& e) {
    return e.code() == BrowserLostError::CODE;
  } catch (...) {
  }
  return false;
}

}  // namespace tolvenar
