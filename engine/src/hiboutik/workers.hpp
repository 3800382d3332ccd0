#pragma once

// The worker tabs of a route: opened on the analysed Stock form, checked before each store,
// closed at the end.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvenar {

namespace cdp {
class Tab;
}
class Hiboutik;

struct Worker {
  int id = 1;  // 1 is always the primary tab
  std::shared_ptr<cdp::Tab> page;
};

// Worker 1 is the analysed Stock tab, kept as it is; workers 2 to `count` are new tabs brought
// onto Stock. On any failure every worker tab is closed again.
boost::asio::awaitable<std::vector<Worker>> openWorkers(Hiboutik& hiboutik, int count,
                                                        std::function<void(const std::string&)> onProgress);
// Before each store: the tab still shows the analysed Stock form. It is never reloaded, but
// it is replaced by a new tab on the same form when its page holds too much (tab-upkeep):
// the tab to use is returned. Chrome or the tab gone fails with BrowserLostError, here and in
// query().
boost::asio::awaitable<std::shared_ptr<cdp::Tab>> prepareWorker(Hiboutik& hiboutik, std::shared_ptr<cdp::Tab> tab,
                                                                 int workerId = 1);
// Closes workers 2 to 4; never fails, never closes the primary tab.
boost::asio::awaitable<void> closeWorkers(Hiboutik& hiboutik);

}  // namespace tolvenar
