#pragma once

// What the notification icon and its menu show, apart from the Windows calls.

#include <optional>
#include <string>
#include <vector>

#include "core/supervisor.hpp"
#include "core/tray-client.hpp"

namespace tolvenar::connector {

enum Command : unsigned {
  NONE = 0,
  OPEN_PORTAL = 1,
  COPY_CODE = 2,
  STATE_REPORT = 3,
  OPEN_LOGS = 4,
  RESTART = 5,
  AUTOSTART_ON = 6,
  AUTOSTART_OFF = 7,
  QUIT = 8,
  RENEW_CODE = 9,
};

constexpr unsigned MF_STRING_FLAG = 0;
constexpr unsigned MF_GRAYED_FLAG = 1;
constexpr unsigned MF_SEPARATOR_FLAG = 0x800;

struct MenuItem {
  unsigned id;
  unsigned flags;
  std::string text;
};

// The thirteen positions of the context menu, the first naming the current phase.
std::vector<MenuItem> menuItems(const std::string& phaseWord);

struct PhaseDisplay {
  std::string tip;
  std::optional<std::string> balloon;
};

// Tooltip and balloon for a phase change.
PhaseDisplay phaseDisplay(const Snapshot& now);

// The text of "État du connecteur", from the phase read first and the status request after.
std::string stateReport(const Snapshot& now, const Result<Status>& status);

inline const std::string STARTING_TIP = "Tolvenar — démarrage";
inline const std::string CONNECTOR_CAPTION = "Connecteur Tolvenar";

}  // namespace tolvenar::connector
