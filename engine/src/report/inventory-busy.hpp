#pragma once

// Hiboutik's refusal to compute while another inventory calculation runs on the account.
// Callers wait and retry on it; it never counts as an error of a store.

#include <exception>
#include <string>
#include <string_view>

#include "report/valuation-failure.hpp"

namespace tolvenar {

class InventoryBusyError : public ValuationError {
 public:
  static constexpr const char* CODE = "HIBOUTIK_INVENTORY_BUSY";
  static constexpr const char* DEFAULT_MESSAGE = "Hiboutik occupé : une autre valorisation est déjà en cours.";

  explicit InventoryBusyError(const std::string& message = DEFAULT_MESSAGE)
      : ValuationError(OutcomeKind::Busy, message) {}
};

// The lock message in a text (HTML or not), outside scripts and styles, in English or French.
bool isInventoryBusy(std::string_view text);
// A network answer holds the lock: in its raw text, or in any text value of its JSON, escapes
// decoded (a lock sent as "d\u00e9j\u00e0 en cours" is a lock).
bool isInventoryBusyAnswer(std::string_view body);

// An error with the busy code, or whose message holds the lock message.
bool isInventoryBusy(const std::exception& error);
bool isInventoryBusy(const std::exception_ptr& error);

// Throws a new InventoryBusyError with the default message when the text or error is busy.
void assertInventoryAvailable(std::string_view text);
void assertInventoryAvailable(const std::exception& error);

}  // namespace tolvenar
