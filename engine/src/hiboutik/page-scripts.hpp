#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tolvenar {

// The JavaScript run inside Hiboutik tabs, one file each under engine/page-scripts/,
// embedded at build time. Each is the source of one function.
enum class PageScript {
  STOCK_SCAN,
  STOCK_MENU,
  LOGIN_PAGE,
  ABORT_REQUESTS,
  REPORT_MODEL,
  FILL,
  CLICK_REPORT,
  FORM_MATCHES,
  REPLAY,
  MARK_PAGE,
  ANNUAL_READ,
  ANNUAL_SELECT,
  ANNUAL_CLICK,
};

std::string_view pageScript(PageScript which);

// A script's expected refusal ({refusal: "text for the user"}), told apart from its answer;
// a failure of the script itself stays a DevTools error.
inline std::optional<std::string> refusalOf(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto it = answer.find("refusal");
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace tolvenar
