#pragma once

// Chrome's failures of a call that mean Chrome or the tab is gone, and what they tell the user;
// the valuation and the workers turn them into BrowserLostError alike.

#include <string>

namespace tolvenar {

namespace cdp {
class CdpError;
}
class Hiboutik;

bool isLostBrowser(const cdp::CdpError& e);
// The loss that Chrome's own failure of a call tells.
std::string lossText(const Hiboutik& hiboutik, const cdp::CdpError& e);

}  // namespace tolvenar
