/*
 * Turns a month and a chosen group into a started route, or into a text that says why there is
 * none. The group is looked up after the analysis has been awaited, and its stores go into the
 * request handed to the host. Refusals raised here and failures thrown by the host meet in one
 * handler, so the caller reads `launched` and `message`.
 */
#include "unattended/scheduled-launch.hpp"

#include <array>

#include "util/errors.hpp"
#include "util/file-failure.hpp"

namespace tolvenar {

namespace asio = boost::asio;

std::string monthInWords(const std::string& month) {
  static constexpr std::array<const char*, 12> NAMES = {"janvier", "février", "mars",      "avril",   "mai",      "juin",
                                                        "juillet", "août",    "septembre", "octobre", "novembre", "décembre"};
  // The shape is checked first so that std::stoi below gets two digits and cannot throw. "2026-12"
  // has its dash at index 4 and gives 12, hence NAMES[11]; "2026-13" has the right shape but fails
  // the range check and comes back unchanged.
  if (month.size() != 7 || month[4] != '-') return month;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u}) {
    if (month[i] < '0' || month[i] > '9') return month;
  }
  const int number = std::stoi(month.substr(5));
  if (number < 1 || number > 12) return month;
  return std::string(NAMES[static_cast<std::size_t>(number - 1)]) + " " + month.substr(0, 4);
}

Json scheduledRequest(const ScheduledStart& start, const std::string& groupName,
                      const std::vector<std::string>& storeIds) {
  Json request = Json::object();
  request["kind"] = "monthly";
  request["fromMonth"] = start.month;
  request["toMonth"] = start.month;
  request["groupId"] = start.groupId;
  request["groupName"] = groupName;
  request["method"] = start.method;
  request["hide"] = start.hide;
  request["storeIds"] = storeIds;
  return request;
}

asio::awaitable<ScheduledOutcome> launchScheduled(ScheduledLaunchHost host, ScheduledStart start) {
  ScheduledOutcome outcome;
  const std::string what = "Route automatique de fin " + monthInWords(start.month);
  std::string failure;
  try {
    co_await host.openAndAnalyse();
    const std::optional<ScheduledGroup> group = host.group(start.groupId);
    if (!group) {
      const std::string gone = "Le groupe de magasins choisi n’existe plus : choisis-en un autre dans « Route automatique ».";
      throw UserError(gone);
    }
    if (group->storeIds.empty()) {
      const std::string none = "Aucun magasin du groupe « " + group->name + " » n’apparaît dans l’analyse Hiboutik.";
      throw UserError(none);
    }
    const Json request = scheduledRequest(start, group->name, group->storeIds);
    outcome.routeId = host.start(request);
    // Set only once the host has returned an identifier: if start throws, `launched` stays false
    // and the identifier empty.
    outcome.launched = true;
    const std::size_t count = group->storeIds.size();
    const std::string stores = std::to_string(count) + (count == 1 ? " magasin." : " magasins.");
    outcome.message = what + " lancée : " + group->name + ", " + stores;
  } catch (const std::exception& e) {
    failure = userMessage(e);
  }
  // Tests the flag and not the failure text, so a started route is not reported as refused even if
  // building its message throws.
  if (!outcome.launched) {
    const std::string why = what + " non lancée : " + failure + " Lance-la depuis « Route automatique » une fois le problème réglé.";
    outcome.message = why;
  }
  co_return outcome;
}

}  // namespace tolvenar
