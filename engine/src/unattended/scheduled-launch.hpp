#pragma once

// The scheduled month-end route launched as a user would launch it: Hiboutik opened in the
// engine's Chrome (or the open one taken up), the Stock page analysed, the group's stores
// checked against the analysis, the route started with the usual rules. Without a live
// Hiboutik session nothing is launched: the engine never holds a Hiboutik password.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace tolvenar {

struct ScheduledStart {
  std::string month;  // "2026-12": its end is valued
  std::string groupId;
  std::string method;
  std::string hide;
};

// A group as the analysis offers it: only the stores Hiboutik showed.
struct ScheduledGroup {
  std::string name;
  std::vector<std::string> storeIds;
};

struct ScheduledLaunchHost {
  // Opens Hiboutik and analyses the Stock page; a refusal or a login page is thrown with its text.
  std::function<boost::asio::awaitable<void>()> openAndAnalyse;
  // The group after the analysis, or none when the network no longer has it.
  std::function<std::optional<ScheduledGroup>(const std::string& groupId)> group;
  // Starts the route as « Lancer » does; answers its identifier, a refusal is thrown.
  std::function<std::string(const Json& request)> start;
};

struct ScheduledOutcome {
  bool launched = false;
  std::string routeId;  // when launched
  std::string message;  // what the journal, the page and the tray say
};

// "décembre 2026" for "2026-12"; the text itself when it is no month.
std::string monthInWords(const std::string& month);

// The request « Lancer » would send for that month and group: a monthly route of one month.
Json scheduledRequest(const ScheduledStart& start, const std::string& groupName,
                      const std::vector<std::string>& storeIds);

// Never fails: a route not launched says why in the outcome.
boost::asio::awaitable<ScheduledOutcome> launchScheduled(ScheduledLaunchHost host, ScheduledStart start);

}  // namespace tolvenar
