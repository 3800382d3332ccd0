#pragma once

// A night's route values hundreds of stores in one tab. Chrome collects a busy page's garbage
// lazily (old reports, parsed answers), and a back-office page may keep what it showed: between
// two stores the tab's heaps are measured, collected when they hold much, and the tab is
// replaced by a new one on the same Stock form when even its live memory passes the bound.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

namespace tolvenar {

namespace cdp {
class Tab;
}
class Hiboutik;

struct TabBounds {
  std::int64_t collectAbove = 0;  // heap bytes of garbage past which it is collected
  std::int64_t renewAbove = 0;    // heap bytes, after a collection, past which the tab is renewed
};

// 512 MB unless TOLVENAR_TAB_MEMORY_MB says otherwise (1 to 65536); garbage collected from
// 128 MB, or from the bound when it is smaller.
TabBounds tabBounds();
TabBounds tabBoundsFor(std::optional<std::int64_t> boundMb);

// Collect now? `held` is what the heaps hold, `live` what they held after the last collection:
// the garbage is the difference, and a large report's tab is not collected before every store.
bool collectionDue(std::int64_t held, std::int64_t live, const TabBounds& bounds);

// What the page holds: its JavaScript heap, its DOM and its buffers, garbage included until a
// collection.
boost::asio::awaitable<std::int64_t> tabHeapBytes(cdp::Tab& tab);

// Between two stores only, never during a submission. Returns the tab the worker uses from now
// on: `tab` itself, or its replacement already on the Stock form (the session's primary tab or
// worker tab, swapped in the session; the old one closed). A replacement that fails is logged
// and `tab` is kept.
boost::asio::awaitable<std::shared_ptr<cdp::Tab>> keepTabLight(Hiboutik& hiboutik, std::shared_ptr<cdp::Tab> tab,
                                                               int workerId, const TabBounds& bounds);

}  // namespace tolvenar
