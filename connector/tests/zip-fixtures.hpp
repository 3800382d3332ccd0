#pragma once

// The archives made by make-zip-fixtures.py before these tests run (CTest's fixture
// connector.zip_fixtures), found through TOLVENAR_ZIP_FIXTURES, and the disks they unpack to.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <vector>

#include "core/paths.hpp"
#include "core/unpack.hpp"

#ifdef _WIN32
#include "win32/disk.hpp"
#endif

namespace tolvenar::connector::testing {

namespace fs = std::filesystem;

inline fs::path fixtures() {
  const char* folder = std::getenv("TOLVENAR_ZIP_FIXTURES");
  if (!folder || !*folder) {
    ADD_FAILURE() << "TOLVENAR_ZIP_FIXTURES absent : lance ces tests par ctest, qui fabrique les archives.";
    return {};
  }
  std::string path = folder;
#ifdef _WIN32
  // A Linux path under Wine: the Linux root is drive Z:.
  if (path.starts_with('/')) path = "Z:" + path;
#endif
  return fs::path(path);
}

inline std::vector<unsigned char> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path.string();
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A disk in memory: folders and files by their path, in the order they were made.
class MemoryDisk : public Disk {
 public:
  struct Step {
    std::string kind;  // "folder", "file", "write", "close"
    fs::path path;
  };

  std::optional<std::string> makeFolder(const fs::path& path) override {
    steps.push_back({"folder", path});
    return failAt("folder");
  }

  std::variant<std::unique_ptr<OutputFile>, std::string> createFile(const fs::path& path) override {
    steps.push_back({"file", path});
    if (auto error = failAt("file")) return *error;
    files[path].clear();
    return std::make_unique<File>(*this, path);
  }

  std::vector<Step> steps;
  std::map<fs::path, std::string> files;
  std::string failing;  // the kind of step that fails, with `failure` as the system's text
  std::string failure;

 private:
  class File : public OutputFile {
   public:
    File(MemoryDisk& disk, fs::path path) : disk_(disk), path_(std::move(path)) {}
    std::optional<std::string> write(Bytes bytes) override {
      disk_.steps.push_back({"write", path_});
      if (auto error = disk_.failAt("write")) return error;
      disk_.files[path_].append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return std::nullopt;
    }
    std::optional<std::string> close() override {
      disk_.steps.push_back({"close", path_});
      return disk_.failAt("close");
    }

   private:
    MemoryDisk& disk_;
    fs::path path_;
  };

  std::optional<std::string> failAt(const std::string& kind) const {
    if (kind == failing) return failure;
    return std::nullopt;
  }
};

#ifdef _WIN32
using SystemDisk = win32::WinDisk;
#else
// The program ships only on Windows; on Linux the same calls through the C library.
class SystemDisk : public Disk {
 public:
  std::optional<std::string> makeFolder(const fs::path& path) override {
    std::error_code ec;
    fs::create_directory(path, ec);
    if (ec) return ec.message();
    return std::nullopt;
  }

  std::variant<std::unique_ptr<OutputFile>, std::string> createFile(const fs::path& path) override {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return std::string(std::strerror(errno));
    return std::make_unique<File>(file);
  }

 private:
  class File : public OutputFile {
   public:
    explicit File(std::FILE* file) : file_(file) {}
    ~File() override {
      if (file_) std::fclose(file_);
    }
    std::optional<std::string> write(Bytes bytes) override {
      if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) return std::string(std::strerror(errno));
      return std::nullopt;
    }
    std::optional<std::string> close() override {
      const int status = std::fclose(file_);
      file_ = nullptr;
      if (status != 0) return std::string(std::strerror(errno));
      return std::nullopt;
    }

   private:
    std::FILE* file_;
  };
};
#endif

// A fresh folder that holds the destination and nothing else; removed at the end.
class Scratch {
 public:
  Scratch() {
    // CTest runs several of these programs at once.
    std::random_device random;
    // Accented, as a user's profile folder may be.
    parent = fs::temp_directory_path() / filePath("tolvenar-décompression-" + std::to_string(random()) + std::to_string(random()));
    destination = parent / "destination";
    fs::create_directories(destination);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(parent, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::string destinationText() const {
    const auto text = destination.u8string();
    return {text.begin(), text.end()};
  }

  fs::path parent;
  fs::path destination;
};

}  // namespace tolvenar::connector::testing
