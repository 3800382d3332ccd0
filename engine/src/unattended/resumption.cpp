/*
 * Keeps a bounded list of route ids in a JSON file and uses it to let a restart take up a given
 * route once. routeToResume only reads that list, while resumeAfterRestart adds the id before it
 * opens or resumes anything, so an engine that dies midway finds the route already listed at its
 * next start.
 */
#include "unattended/resumption.hpp"

#include <algorithm>

#include "util/file-failure.hpp"
#include "util/json-file.hpp"
#include "util/json.hpp"

namespace tolvenar {

namespace asio = boost::asio;

namespace {

// The file keeps the latest routes only: a route older than these is never the newest again.
constexpr std::size_t KEPT = 50;

}  // namespace

ResumedRoutes::ResumedRoutes(std::filesystem::path file) : file_(std::move(file)) {
  const Json stored = readJson(file_, Json::object());
  ids_ = textsOf(member(stored, "routes"));
}

bool ResumedRoutes::contains(const std::string& routeId) const {
  return std::find(ids_.begin(), ids_.end(), routeId) != ids_.end();
}

void ResumedRoutes::add(const std::string& routeId) {
  if (contains(routeId)) return;
  std::vector<std::string> next = ids_;
  next.push_back(routeId);
  // Ids are in the order they were added, so the oldest go first: with 51 entries, end - 50 is the
  // second one and only the first is erased.
  if (next.size() > KEPT) next.erase(next.begin(), next.end() - KEPT);
  Json stored = Json::object();
  stored["routes"] = next;
  // The file is written before memory changes: if the write throws, ids_ still matches what was
  // stored before.
  atomicJson(file_, stored);
  ids_ = std::move(next);
}

std::optional<std::string> routeToResume(const std::vector<std::string>& recovered,
                                         const std::optional<std::string>& newest,
                                         const ResumedRoutes& resumed) {
  if (!newest) return std::nullopt;
  if (std::find(recovered.begin(), recovered.end(), *newest) == recovered.end()) return std::nullopt;
  if (resumed.contains(*newest)) return std::nullopt;
  return newest;
}

// `resumed` is held by reference across the waits and must outlive the coroutine; the host and the
// id are copies in its frame.
asio::awaitable<void> resumeAfterRestart(ResumptionHost host, ResumedRoutes& resumed, std::string routeId) {
  const std::string title = RESUMPTION_TITLE;
  std::string unrecorded;
  try {
    resumed.add(routeId);
  } catch (const std::exception& e) {
    unrecorded = title + " impossible : " + userMessage(e) + " Reprends la route depuis cette page.";
  }
  if (!unrecorded.empty()) {
    host.journal(unrecorded);
    co_return;
  }
  const std::string opening = title + " : ouverture de Hiboutik pour la route " + routeId + "…";
  host.journal(opening);
  std::string failure;
  // Both steps share one handler, so a failed opening skips the resumption, and the id stays
  // recorded either way.
  try {
    co_await host.openAndAnalyse();
    co_await host.resume(routeId);
  } catch (const std::exception& e) {
    failure = userMessage(e);
  }
  if (failure.empty()) {
    const std::string done = title + " : route " + routeId + " reprise, seuls les magasins encore en attente sont recalculés.";
    host.journal(done);
    co_return;
  }
  const std::string given = title + " impossible : " + failure +
                            " La route attend : reprends-la depuis cette page une fois connecté à Hiboutik.";
  host.journal(given);
}

}  // namespace tolvenar
