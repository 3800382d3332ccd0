#pragma once

// The publication queue's file, tolvenar-publication-v1.json: its records as the queue keeps
// them, the text read (an older engine's file migrated on the way) and the text written, in the
// exact bytes atomicJson would give. No file access: the queue reads and replaces the file.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "publication/stock-rows.hpp"
#include "util/json.hpp"

namespace tolvenar {

inline constexpr const char* PUBLICATION_FILE = "tolvenar-publication-v1.json";
// The message of a queue that has never run, and of an older engine's default pause.
inline constexpr const char* NEW_QUEUE_MESSAGE = "Publication automatique prête dès la connexion du compte Tolvenar.";

enum class QueueStatus { Pending, Sent, Review };

struct QueuedStock {
  std::string key;
  QueueStatus status = QueueStatus::Pending;
  StockRow row;
  std::string error;
  bool inFlight = false;
  // An item this engine cannot read: kept in the file as it is, never sent nor counted.
  std::optional<Json> odd;
};

struct QueuedArchive {
  std::string key;
  QueueStatus status = QueueStatus::Pending;
  Json meta;  // the archive record without its text
  std::optional<std::string> csv;
  std::string error;
  std::optional<Json> odd;
};

// Everything the file holds, items in the order queued (a key met twice counts once, the first).
struct QueueRecords {
  bool enabled = true;
  std::string preference = "auto";
  std::optional<std::string> suspension;
  std::string message = NEW_QUEUE_MESSAGE;
  bool archivesBlocked = false;
  std::vector<std::pair<std::string, Json>> extra;  // fields of the file this engine does not know
  // Deques, so that one more item never moves the 20,000 before it.
  std::deque<QueuedStock> stock;
  std::deque<QueuedArchive> archives;
  std::vector<std::pair<std::string, Json>> unverified;
};

struct QueueFileRead {
  std::optional<QueueRecords> records;  // none: the text does not read
  std::string problem;                  // why, in French, for the notice
  bool migrated = false;                // read from an older form: to be written again
};

// The file's text read with a tree builder that does not check each key against the ones
// before it (an ordered_json object does, quadratic for 20,000 items).
QueueFileRead readQueueFile(std::string text);
// The text of the file as jsonText(tree, 2) writes it, built without the tree.
std::string queueFileText(const QueueRecords& records);

// SHA-256 (lower-case hex) of the compact JSON list [store_id, month, basis, amount_cents,
// stock_option], the key older engines wrote into the queue file.
std::string stockKey(const StockRow& row);

}  // namespace tolvenar
