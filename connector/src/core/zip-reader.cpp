/*
 * Locates and decodes the entries of a ZIP archive held in memory. readDirectory finds the end
 * record, walks the central directory it points to, and checks each entry against its local
 * header; the ZipEntry values it returns hold offsets into the archive rather than data. readEntry
 * takes one of these with the same archive and passes the content to a sink in pieces, checking
 * size and CRC. Offsets read from the archive are tested against its bounds before use.
 */
#include "core/zip-reader.hpp"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <memory>

namespace tolvenar::connector {

namespace {

constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
// The sizes of the three records' fixed parts; names, extra fields and comments follow them.
constexpr std::size_t LOCAL_SIZE = 30;
constexpr std::size_t CENTRAL_SIZE = 46;
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t MAX_COMMENT = 0xFFFF;

// Traditional encryption, strong encryption, masked local headers.
constexpr std::uint16_t ENCRYPTION_FLAGS = 0x0001 | 0x0040 | 0x2000;
constexpr std::uint16_t STORED = 0;
constexpr std::uint16_t DEFLATED = 8;

constexpr std::uint32_t TYPE_MASK = 0170000;
constexpr std::uint32_t TYPE_FILE = 0100000;
constexpr std::uint32_t TYPE_FOLDER = 0040000;
constexpr std::uint32_t TYPE_LINK = 0120000;
constexpr std::uint32_t DOS_FOLDER = 0x10;

// The largest piece a sink receives, whether the entry is stored or deflated.
constexpr std::size_t PIECE = 64 * 1024;

Failure invalid() { return Failure{INVALID_ARCHIVE}; }
Failure outOfMemory() { return Failure{"Mémoire insuffisante pour décompresser l’archive."}; }

// Little-endian fields at an offset the caller has checked.
std::uint16_t u16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }
// Widening before the shift matters: a byte of 0x80 or more shifted by 24 would not fit a signed
// int.
std::uint32_t u32(Bytes b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Compares by subtraction because at + length could wrap around for huge values and appear to fit.
bool fits(Bytes b, std::size_t at, std::size_t length) { return at <= b.size() && length <= b.size() - at; }

std::optional<std::size_t> findEnd(Bytes archive) {
  if (archive.size() < END_SIZE) return std::nullopt;
  const std::size_t last = archive.size() - END_SIZE;
  // The search goes back no further than the longest possible comment. For 100 bytes, `last` is
  // 78, and a record there with an empty comment matches as 78 + 22 + 0 = 100.
  const std::size_t first = last > MAX_COMMENT ? last - MAX_COMMENT : 0;
  // The record whose comment reaches exactly the end of the archive.
  for (std::size_t at = last + 1; at-- > first;) {
    if (u32(archive, at) == END_SIGNATURE && at + END_SIZE + u16(archive, at + 20) == archive.size()) return at;
  }
  return std::nullopt;
}

// The upper half of the attributes holds a Unix mode: 0100644 masks to 0100000, a file. With no
// type there, the DOS folder bit decides. Links and special files are recognised before the name
// is looked at, so a final "/" cannot pass one off as a folder.
EntryKind kindOf(const std::string& name, std::uint32_t external) {
  const std::uint32_t type = (external >> 16) & TYPE_MASK;
  if (type == TYPE_LINK) return EntryKind::Link;
  if (type != 0 && type != TYPE_FILE && type != TYPE_FOLDER) return EntryKind::Other;
  if (name.ends_with('/') || type == TYPE_FOLDER || (type == 0 && (external & DOS_FOLDER))) return EntryKind::Folder;
  return EntryKind::File;
}

}  // namespace

Result<std::vector<ZipEntry>> readDirectory(Bytes archive) {
  const auto end = findEnd(archive);
  if (!end) return invalid();
  const std::uint16_t disk = u16(archive, *end + 4);
  const std::uint16_t directoryDisk = u16(archive, *end + 6);
  const std::uint16_t onDisk = u16(archive, *end + 8);
  const std::uint16_t count = u16(archive, *end + 10);
  // The size is compared with the end record's position before being subtracted from it, so the
  // subtraction cannot wrap. With the record at 1000 and a size of 200, the directory may start at
  // 800 at the latest.
  const std::uint32_t directorySize = u32(archive, *end + 12);
  const std::uint32_t directoryStart = u32(archive, *end + 16);
  // A ZIP64 archive marks these fields with all ones; it would be refused further down anyway.
  if (disk != 0 || directoryDisk != 0 || onDisk != count || count == 0xFFFF || directoryStart == 0xFFFFFFFF ||
      directorySize > *end || directoryStart > *end - directorySize) {
    return invalid();
  }

  std::vector<ZipEntry> entries;
  entries.reserve(count);
  std::size_t at = directoryStart;
  const std::size_t directoryEnd = std::size_t{directoryStart} + directorySize;
  const Bytes data = archive.first(directoryStart);  // every local header and its data lie before the directory
  for (std::uint16_t i = 0; i < count; ++i) {
    // `at` stays at or below directoryEnd, which keeps this subtraction from wrapping; the record
    // size check below preserves that for the next round.
    if (directoryEnd - at < CENTRAL_SIZE || u32(archive, at) != CENTRAL_SIGNATURE) return invalid();
    const std::uint16_t flags = u16(archive, at + 8);
    const std::uint16_t nameLength = u16(archive, at + 28);
    const std::size_t recordSize = CENTRAL_SIZE + nameLength + u16(archive, at + 30) + u16(archive, at + 32);
    if (directoryEnd - at < recordSize) return invalid();

    ZipEntry entry;
    entry.name.assign(reinterpret_cast<const char*>(&archive[at + CENTRAL_SIZE]), nameLength);
    entry.method = u16(archive, at + 10);
    entry.crc = u32(archive, at + 16);
    entry.compressedSize = u32(archive, at + 20);
    entry.size = u32(archive, at + 24);
    entry.kind = kindOf(entry.name, u32(archive, at + 38));
    const std::uint16_t startDisk = u16(archive, at + 34);
    const std::size_t header = u32(archive, at + 42);
    at += recordSize;

    if ((flags & ENCRYPTION_FLAGS) || (entry.method != STORED && entry.method != DEFLATED) || startDisk != 0) {
      return invalid();
    }
    // readEntry relies on this for stored entries: it delivers compressedSize bytes and does not
    // compare them with `size`.
    if (entry.method == STORED && entry.compressedSize != entry.size) return invalid();
    if (entry.kind == EntryKind::Folder && entry.size != 0) return invalid();

    // The local header must name the same entry; its own sizes are not read.
    if (!fits(data, header, LOCAL_SIZE) || u32(data, header) != LOCAL_SIGNATURE) return invalid();
    const std::uint16_t localName = u16(data, header + 26);
    // The local extra field may differ in length from the central one, so the data start comes
    // from the local header: at offset 0 with a 5-byte name and no extra field, it is 30 + 5 = 35.
    const std::size_t start = header + LOCAL_SIZE + localName + u16(data, header + 28);
    if (localName != nameLength || !fits(data, header + LOCAL_SIZE, localName) ||
        !std::equal(entry.name.begin(), entry.name.end(), data.begin() + static_cast<std::ptrdiff_t>(header + LOCAL_SIZE),
                    [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }) ||
        !fits(data, start, entry.compressedSize)) {
      return invalid();
    }
    entry.dataOffset = start;
    entries.push_back(std::move(entry));
  }
  // The announced number of records must fill the directory exactly; leftover bytes mean the count
  // and size disagree.
  if (at != directoryEnd) return invalid();
  return entries;
}

std::optional<Failure> readEntry(Bytes archive, const ZipEntry& entry, const ZipSink& sink) {
  // Checked again so that an entry paired with a shorter archive cannot read past its end.
  if (!fits(archive, entry.dataOffset, entry.compressedSize)) return invalid();
  const Bytes input = archive.subspan(entry.dataOffset, entry.compressedSize);
  uLong crc = crc32(0, nullptr, 0);

  if (entry.method == STORED) {
    for (std::size_t done = 0; done < input.size(); done += PIECE) {
      const Bytes piece = input.subspan(done, std::min(PIECE, input.size() - done));
      crc = crc32(crc, piece.data(), static_cast<uInt>(piece.size()));
      // The sink sees bytes before the CRC is known, so success of the whole call is what confirms
      // them. An empty entry does not call it at all.
      if (auto failure = sink(piece)) return failure;
    }
    if (crc != entry.crc) return invalid();
    return std::nullopt;
  }
  if (entry.method != DEFLATED) return invalid();

  z_stream stream{};
  // A negative window size selects raw deflate, as ZIP stores it, without zlib's header and
  // checksum.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return outOfMemory();
  // Frees zlib's state on each return below, including those caused by the sink.
  const std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
  stream.next_in = input.data();
  stream.avail_in = static_cast<uInt>(input.size());
  std::vector<unsigned char> out(PIECE);  // off the stack: Windows threads have small ones
  // Stays at or below entry.size, so the room computed below is at least 1. For 200000 bytes with
  // full buffers, the rooms are 65536 three times, then 3392 + 1 = 3393.
  std::uint64_t produced = 0;
  for (;;) {
    // One byte of room past the declared size shows a stream that goes on beyond it.
    const std::uint64_t room = std::min<std::uint64_t>(out.size(), entry.size - produced + 1);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(room);
    const int status = inflate(&stream, Z_NO_FLUSH);
    if (status == Z_MEM_ERROR) return outOfMemory();
    // Input that runs out early ends in Z_BUF_ERROR, which stops the loop here instead of letting
    // it spin.
    if (status != Z_OK && status != Z_STREAM_END) return invalid();  // damaged or cut short
    const std::size_t length = static_cast<std::size_t>(room - stream.avail_out);
    // Tested before the sink is called, so a surplus byte does not reach it.
    if (produced + length > entry.size) return invalid();
    produced += length;
    crc = crc32(crc, out.data(), static_cast<uInt>(length));
    if (length > 0) {
      if (auto failure = sink(Bytes(out.data(), length))) return failure;
    }
    if (status == Z_STREAM_END) break;
  }
  // Compressed bytes left after the end of the stream are refused too, as the directory's size
  // would then be wrong.
  if (produced != entry.size || stream.avail_in != 0 || crc != entry.crc) return invalid();
  return std::nullopt;
}

}  // namespace tolvenar::connector
