#pragma once

// A child program started detached from the engine's console, without a window of its own
// beyond what the program opens itself; its output is discarded.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvenar::platform {

class ChildProcess {
 public:
  // Throws std::system_error when the program cannot be started.
  static std::unique_ptr<ChildProcess> start(const std::filesystem::path& program, const std::vector<std::string>& args);

  virtual ~ChildProcess() = default;

  // nullopt while running; the exit status once it has ended.
  virtual std::optional<int> exitStatus() = 0;
  // Ends the program at once (and its process group on POSIX).
  virtual void kill() = 0;
};

}  // namespace tolvenar::platform
