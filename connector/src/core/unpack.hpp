#pragma once

// Unpacks a ZIP archive into a folder, refusing any archive that could write outside it,
// that Windows would store under another name than the one it carries, or that is damaged.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/zip-reader.hpp"

namespace tolvenar::connector {

// A file being written; dropping it without close() closes it and ignores the error.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  virtual std::optional<std::string> write(Bytes bytes) = 0;  // the system's error text
  virtual std::optional<std::string> close() = 0;
};

// What unpacking needs of the file system; the error values are the system's own texts.
class Disk {
 public:
  virtual ~Disk() = default;
  // One folder whose parent exists; a folder already there is no error.
  virtual std::optional<std::string> makeFolder(const std::filesystem::path& path) = 0;
  // An ordinary writable file, created or truncated.
  virtual std::variant<std::unique_ptr<OutputFile>, std::string> createFile(const std::filesystem::path& path) = 0;
};

// Unpacks `archive` into `destination` (UTF-8, a folder the caller created). Every name,
// mode and the data of every entry are checked first: for an unsafe or damaged archive the
// answer is "Archive invalide" and nothing has been written. A write failure returns the
// system's text; what was written until then stays for the caller to remove.
std::optional<Failure> unpack(Bytes archive, const std::string& destination, Disk& disk);

// The components of an entry name (a folder's ending in "/"), or none when the name could
// leave the destination or would not be stored on Windows exactly as it reads.
std::optional<std::vector<std::string>> safeComponents(const std::string& name);

}  // namespace tolvenar::connector
