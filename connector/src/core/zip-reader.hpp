#pragma once

// Reads a ZIP archive held in memory. Everything comes from the central directory: the
// writers of streamed archives (bsdtar, cmake -E tar) leave the CRC and sizes of the local
// headers at zero. Only stored and deflated entries without encryption, and no ZIP64.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/tray-client.hpp"

namespace tolvenar::connector {

// The one text for an archive that is damaged or that we refuse to read.
inline const std::string INVALID_ARCHIVE = "Archive invalide";

using Bytes = std::span<const unsigned char>;

enum class EntryKind { File, Folder, Link, Other };

struct ZipEntry {
  std::string name;  // as stored: "/" between components, a folder's ending in "/"
  EntryKind kind = EntryKind::File;
  std::uint16_t method = 0;  // 0 stored, 8 deflated
  std::uint32_t crc = 0;
  std::uint32_t compressedSize = 0;
  std::uint32_t size = 0;
  std::size_t dataOffset = 0;  // the entry's data in the archive
};

// The entries in archive order, once the directory, every local header and every entry's
// data have been found consistent and inside the archive; "Archive invalide" otherwise.
Result<std::vector<ZipEntry>> readDirectory(Bytes archive);

// Receives an entry's content piece by piece; a failure stops the reading and is returned.
using ZipSink = std::function<std::optional<Failure>(Bytes piece)>;

// Hands the entry's content to `sink`, never more than its declared size. "Archive invalide"
// when the data does not inflate to exactly that size or its CRC differs; a sink that wrote
// what came before the fault has to discard it.
std::optional<Failure> readEntry(Bytes archive, const ZipEntry& entry, const ZipSink& sink);

}  // namespace tolvenar::connector
