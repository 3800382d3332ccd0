#pragma once

#include <string_view>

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
};

std::string_view pageScript(PageScript which);

}  // namespace tolvenar
