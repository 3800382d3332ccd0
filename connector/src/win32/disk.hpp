#pragma once

// The file system of unpacking on Windows: wide-character calls, Windows' own error texts.

#include "core/unpack.hpp"

namespace tolvenar::connector::win32 {

class WinDisk : public Disk {
 public:
  std::optional<std::string> makeFolder(const std::filesystem::path& path) override;
  std::variant<std::unique_ptr<OutputFile>, std::string> createFile(const std::filesystem::path& path) override;
};

}  // namespace tolvenar::connector::win32
