#pragma once

// A route that the engine's end cut short (a crash, a reboot, a power cut) is taken up again
// by the engine itself at its next start, once, as a user would: Hiboutik opened in the
// engine's Chrome, the Stock page analysed, the route resumed. Without a live Hiboutik session
// nothing is launched and the route waits for the user.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvenar {

// The routes the engine resumed by itself, kept in the workspace so that none is resumed
// this way twice: a route that ends the engine again waits for the user.
class ResumedRoutes {
 public:
  explicit ResumedRoutes(std::filesystem::path file);
  bool contains(const std::string& routeId) const;
  // Recorded before the resumption is tried; a failure to write is thrown and nothing is tried.
  void add(const std::string& routeId);

 private:
  std::filesystem::path file_;
  std::vector<std::string> ids_;
};

// The route this start may resume by itself: the newest route, when this start's recovery
// found it left running, unless it was resumed this way before. A route stopped by the user or
// by a lost login is never among the recovered ones.
std::optional<std::string> routeToResume(const std::vector<std::string>& recovered,
                                         const std::optional<std::string>& newest,
                                         const ResumedRoutes& resumed);

struct ResumptionHost {
  // Opens Hiboutik in the engine's Chrome and analyses the Stock page; a refusal or a login
  // page is thrown with its text.
  std::function<boost::asio::awaitable<void>()> openAndAnalyse;
  // Resumes the stored route as the page's « Reprendre » does; a refusal is thrown.
  std::function<boost::asio::awaitable<void>(const std::string& routeId)> resume;
  std::function<void(const std::string& text)> journal;
};

inline constexpr const char* RESUMPTION_TITLE = "Reprise automatique après redémarrage";

// Never fails: every outcome is said in the journal.
boost::asio::awaitable<void> resumeAfterRestart(ResumptionHost host, ResumedRoutes& resumed, std::string routeId);

}  // namespace tolvenar
