#pragma once

// The balloons that tell a user who may be away how the engine's work ended, decided from two
// readings of /tray/status apart from the Windows calls.

#include <optional>
#include <string>

#include "core/tray-client.hpp"

namespace tolvenar::connector {

struct Notice {
  std::string title;
  std::string text;
  bool warning = false;  // a stop or a failure
};

// The notice for `current`, given the reading before it; `previous` is none when `current` is
// the tray's first reading, which only records what had already ended. A work is told once:
// the same kind, id, phase and time as before is no news.
std::optional<Notice> noticeFor(const std::optional<Status>& previous, const Status& current);

// The text of one finished work.
Notice describe(const FinishedWork& work);

}  // namespace tolvenar::connector
