/*
 * Turns a ZIP archive in memory into files and folders through a Disk, in two passes. The first,
 * plan, checks names, kinds and collisions and reads each file's content into an empty sink; the
 * second walks the resulting list, creates folders and streams the same content to disk. Nothing
 * touches the Disk before the first pass has succeeded. Names are compared in a folded form, as
 * Windows ignores case, but written as the archive spells them.
 */
#include "core/unpack.hpp"

#include <map>
#include <set>
#include <string_view>

#include "core/paths.hpp"

namespace tolvenar::connector {

namespace {

Failure invalid() { return Failure{INVALID_ARCHIVE}; }

// Code points of a UTF-8 text; none for anything but shortest-form UTF-8 of scalar values.
std::optional<std::vector<char32_t>> decode(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The high bits of the first byte give the sequence length: 0xC3 >> 5 is 6, so two bytes. 0
    // marks a byte that cannot start a sequence, such as a stray continuation byte.
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || text.size() - i < length) return std::nullopt;
    // Keeps the payload bits of the first byte, then adds six per following byte: C3 A9 gives 3,
    // then 3 << 6 | 0x29 = 0xE9, "é".
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = c << 6 | (next & 0x3F);
    }
    // Indexed by length, the least value that needs that many bytes. C0 AF would decode to 0x2F, a
    // "/", but two bytes start at 0x80, so this disguised separator is refused.
    static constexpr char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < SMALLEST[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.push_back(c);
    i += length;
  }
  return out;
}

// The inverse of decode for one code point; it expects a scalar value and does not check it.
void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Lower case for the Latin letters of names we may meet (ASCII, Latin-1, Latin Extended-A),
// which Windows does not tell apart in file names.
char32_t lower(char32_t c) {
  // 0xD7, the multiplication sign, lies among the capitals but has no lower case.
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  if (c == 0x178) return 0xFF;
  // In these ranges a capital is followed by its small letter; some pairs start on an even code,
  // others on an odd one: 0x100 becomes 0x101, 0x139 becomes 0x13A. The gaps, such as 0x130 and
  // 0x138, hold letters outside that pattern.
  const bool evenUpper = (c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
  const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
  if ((evenUpper && c % 2 == 0) || (oddUpper && c % 2 == 1)) return c + 1;
  return c;
}

// A key for comparison, not a name to write. Text that is not valid UTF-8 folds to an empty
// string, so check names with safeComponents first, or different bad names would share a key.
std::string folded(std::string_view name) {
  std::string out;
  for (const char32_t c : decode(name).value_or(std::vector<char32_t>{})) encode(lower(c), out);
  return out;
}

// CON, aux.txt, COM1, lpt²: Windows opens the device, whatever the extension.
bool deviceName(std::string_view component) {
  // Only what precedes the first dot counts, less trailing spaces: "aux .txt" is reduced to "AUX".
  std::string base(component.substr(0, component.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (auto& c : base) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  }
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" || base == "CONOUT$") return true;
  if (!base.starts_with("COM") && !base.starts_with("LPT")) return false;
  // Exactly one digit or superscript may follow: "COM1" is a device, while "COM10" and plain "COM"
  // are ordinary names.
  const std::string_view number = std::string_view(base).substr(3);
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\u00B9" || number == "\u00B2" ||
         number == "\u00B3";
}

// Windows drops trailing dots and spaces, so "a." would be stored as "a" and could land on another
// entry.
bool safeComponent(std::string_view component) {
  return !component.empty() && component != "." && component != ".." && component.back() != '.' &&
         component.back() != ' ' && !deviceName(component);
}

// `entry` points into the vector given to plan, which must outlive the list and stay unchanged.
struct Planned {
  const ZipEntry* entry;
  std::vector<std::string> components;
};

// The entries as they will be written, once no name, mode or content gives a reason to refuse.
Result<std::vector<Planned>> plan(Bytes archive, const std::vector<ZipEntry>& entries) {
  std::vector<Planned> planned;
  std::map<std::string, EntryKind> names;  // by folded name
  // Gathered during the walk and tested after it, because a file "a" may come before or after
  // "a/b" in the archive.
  std::set<std::string> parents;
  for (const auto& entry : entries) {
    if (entry.kind != EntryKind::File && entry.kind != EntryKind::Folder) return invalid();
    auto components = safeComponents(entry.name);
    if (!components) return invalid();
    // For "Docs/A.txt" the walk adds "docs" to the parents and ends with the key "docs/a.txt"; a
    // later "docs/a.TXT" gives the same key and is refused as a duplicate.
    std::string key;
    for (std::size_t i = 0; i < components->size(); ++i) {
      if (i > 0) {
        parents.insert(key);
        key += '/';
      }
      key += folded((*components)[i]);
    }
    if (!names.emplace(key, entry.kind).second) return invalid();
    planned.push_back({&entry, std::move(*components)});
  }
  // "a" as a file and as the folder of "a/b".
  for (const auto& parent : parents) {
    if (const auto it = names.find(parent); it != names.end() && it->second == EntryKind::File) return invalid();
  }
  // A trial read that discards the content, so a bad size or CRC in the last entry is found before
  // the first file is created. The price is decoding each file twice.
  for (const auto& entry : entries) {
    if (entry.kind != EntryKind::File) continue;
    if (auto failure = readEntry(archive, entry, [](Bytes) { return std::optional<Failure>(); })) return *failure;
  }
  return planned;
}

}  // namespace

std::optional<std::vector<std::string>> safeComponents(const std::string& name) {
  if (name.empty() || name.front() == '/' || !decode(name)) return std::nullopt;
  // Separators, drive letters and streams, and what Windows refuses in a name.
  for (const unsigned char c : name) {
    // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and
    // fail the control character test.
    if (c < 0x20 || std::string_view("\\:<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  std::string_view rest(name);
  // Only one final slash is a folder mark. "a//" becomes "a/", whose second component is empty and
  // therefore refused.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::vector<std::string> components;
  for (;;) {
    const auto slash = rest.find('/');
    const auto component = rest.substr(0, slash);
    if (!safeComponent(component)) return std::nullopt;
    components.emplace_back(component);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return components;
}

std::optional<Failure> unpack(Bytes archive, const std::string& destination, Disk& disk) {
  const auto entries = readDirectory(archive);
  if (const auto* failure = std::get_if<Failure>(&entries)) return *failure;
  const auto planned = plan(archive, std::get<std::vector<ZipEntry>>(entries));
  if (const auto* failure = std::get_if<Failure>(&planned)) return *failure;
  if (!decode(destination)) return Failure{"Chemin invalide : " + destination};
  const std::filesystem::path root = filePath(destination);

  // Folded keys of folders already requested, so that "Docs/" and "docs/" lead to one makeFolder
  // call.
  std::set<std::string> made;
  for (const auto& [entry, components] : std::get<std::vector<Planned>>(planned)) {
    const bool folder = entry->kind == EntryKind::Folder;
    std::filesystem::path path = root;
    std::string key;
    for (std::size_t i = 0; i < components.size(); ++i) {
      path /= filePath(components[i]);
      key += folded(components[i]) + '/';
      // For a file the last component is its name, not a folder. "a/b/c.txt" creates "a" and "a/b"
      // even if the archive lists neither, parents first as makeFolder requires.
      if (i + 1 == components.size() && !folder) break;
      if (!made.insert(key).second) continue;
      if (auto error = disk.makeFolder(path)) return Failure{*error};
    }
    if (folder) continue;

    auto created = disk.createFile(path);
    if (auto* error = std::get_if<std::string>(&created)) return Failure{*error};
    auto& file = *std::get<std::unique_ptr<OutputFile>>(created);
    const auto copied = readEntry(archive, *entry, [&file](Bytes piece) -> std::optional<Failure> {
      if (auto error = file.write(piece)) return Failure{*error};
      return std::nullopt;
    });
    if (copied) return copied;
    // Closing explicitly brings out an error reported only at that point; on the earlier returns
    // the destructor closes the file and the first error is kept.
    if (auto error = file.close()) return Failure{*error};
  }
  return std::nullopt;
}

}  // namespace tolvenar::connector
