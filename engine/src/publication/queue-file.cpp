/*
 * Turns the queue file's JSON text into records and records back into text, and computes the
 * digest that keys a stock row. Reading checks the nesting, parses into a tree, then moves the
 * pieces out of that tree into the records. Stock and archive items that do not fit the expected
 * shape are kept whole in `odd`, and unknown top-level fields in `extra`; the writer puts both
 * back. Writing streams the fields in a fixed order straight into one string, without a tree.
 */
#include "publication/queue-file.hpp"

#include <unordered_set>

#include "platform/https.hpp"
#include "util/fold.hpp"
#include "util/text.hpp"

namespace tolvenar {

namespace {

// Compared for exact equality when an older file is migrated, so one changed character would send
// that file down the protection branch instead.
constexpr const char* OLD_DEFAULT_PAUSE = "Envoi automatique en pause. Active-le quand ton quota le permet.";
// A file this engine writes never nests deeper; a deeper one is damaged.
constexpr std::size_t MAX_NESTING = 32;

// The numbers are the positions of the values in QueueStatus. Reordering that enum means changing
// this function and statusFrom together, since both sides cast between the two.
std::string_view statusText(int status) {
  switch (status) {
    case 0:
      return "pending";
    case 1:
      return "sent";
    default:
      return "review";
  }
}

// The inverse of statusText. Another text, or a value that is not a string, gives none, and the
// caller then keeps the item as odd rather than assuming a status.
std::optional<int> statusFrom(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text == "pending") return 0;
  if (text == "sent") return 1;
  if (text == "review") return 2;
  return std::nullopt;
}
// --- Reading the file ----------------------------------------------------------------------------

// Builds the tree without checking each new key of an object against the ones before it: an
// ordered_json object does, which makes 20,000 queued items parse in quadratic time. A key met
// twice is kept twice; the readers below keep the first.
class TreeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // The finished tree, to be used only when the parse returned true: after a failure it may hold
  // the part read so far.
  Json root;

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool value) { return put(Json(value)) != nullptr; }
  bool number_integer(number_integer_t value) { return put(Json(value)) != nullptr; }
  bool number_unsigned(number_unsigned_t value) { return put(Json(value)) != nullptr; }
  bool number_float(number_float_t value, const string_t&) { return put(Json(value)) != nullptr; }
  bool string(string_t& value) { return put(Json(std::move(value))) != nullptr; }
  // JSON text has no binary values; this handler exists because the parser's interface asks for
  // it.
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    // The container goes into its parent first and the address it has there is pushed, so what
    // follows is built in place instead of being copied in at the end.
    open_.push_back(put(Json::object()));
    return true;
  }
  bool key(string_t& name) {
    auto& object = open_.back()->get_ref<Json::object_t&>();
    // Appending through the base container skips the search for an equal key that the object's own
    // insertion makes. The null is a placeholder that the next put() overwrites through `slot_`.
    static_cast<Json::object_t::Container&>(object).emplace_back(std::move(name), nullptr);
    slot_ = &object.back().second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(put(Json::array()));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  // Returning false makes sax_parse return false, so malformed text is reported by result and not
  // by an exception.
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

 private:
  // Stores a value where the parse now stands: as the root, at the end of the open array, or in
  // the slot of the last key. Returns its address there, which the start handlers keep.
  Json* put(Json value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  // The chain of containers still open, outermost first. Appending to a container can move its
  // children in memory, but by then those children are closed and their addresses popped, so the
  // pointers kept here stay valid.
  std::vector<Json*> open_;
  // The value place of the latest key. It goes stale once a nested object is read, which does no
  // harm because key() sets it again before the next member's value.
  Json* slot_ = nullptr;
};

// Gives a pointer into the object rather than a copy, so that takeRow can test all the fields
// first and move the texts afterwards.
std::string* stringAt(Json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->get_ref<std::string&>() : nullptr;
}

// The row's texts are moved out of `value`, only once every field has been found good.
std::optional<StockRow> takeRow(Json& value) {
  if (!value.is_object()) return std::nullopt;
  std::string* store = stringAt(value, "store_id");
  std::string* month = stringAt(value, "month");
  std::string* basis = stringAt(value, "basis");
  std::string* option = stringAt(value, "stock_option");
  std::string* source = stringAt(value, "source");
  const auto amount = value.find("amount_cents");
  // An amount written as 12.0 is a float for the parser and refuses the row; 12 is accepted.
  if (!store || !month || !basis || !option || !source || amount == value.end() ||
      !amount->is_number_integer()) {
    return std::nullopt;
  }
  return StockRow{std::move(*store),           std::move(*month),  std::move(*basis),
                  amount->get<std::int64_t>(), std::move(*option), std::move(*source)};
}
// --- Writing the file ----------------------------------------------------------------------------

bool plainUtf8(std::string_view text) {
  // Tells whether the text can stand between quotes unchanged, as valid UTF-8 with nothing to
  // escape. A false answer costs only speed, since appendQuoted then leaves the text to jsonText;
  // a wrong true would put bad bytes in the file.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) return false;
      ++i;
      continue;
    }
    std::size_t extra = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms; they fall to the
    // last branch with stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text: a lone 0xC3 in a text of size 1 gives 0 + 1 >=
    // 1.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    // Overlong forms, surrogates and code points past U+10FFFF go the careful way.
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) ||
        (c == 0xF4 && second > 0x8F)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// A JSON string as jsonText writes it.
void appendQuoted(std::string& out, std::string_view value) {
  // Both branches must give the same bytes for the same text, because stockKey hashes this output.
  if (plainUtf8(value)) {
    out += '"';
    out += value;
    out += '"';
  } else {
    out += jsonText(Json(value));
  }
}

// The text of the file as jsonText(tree, 2) writes it, built without the tree.
class FileText {
 public:
  // The writer appends to the caller's string, which must outlive it. open() must come before the
  // first key(), which reads the state of the innermost open object.
  explicit FileText(std::string& out) : out_(out) {}

  FileText& key(std::string_view name) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    out_ += '\n';
    // `first_` holds one entry per open object, so its size is the depth: a key of the outermost
    // object is indented 2 spaces, a key inside "stock" 4.
    out_.append(2 * first_.size(), ' ');
    quoted(name);
    out_ += ": ";
    return *this;
  }
  void open() {
    out_ += '{';
    first_.push_back(true);
  }
  void close() {
    // An object without keys closes on the same line as "{}". The entry is popped before the
    // indent is computed, so the brace lines up with the key that opened the object.
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) {
      out_ += '\n';
      out_.append(2 * first_.size(), ' ');
    }
    out_ += '}';
  }
  void text(std::string_view value) { quoted(value); }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void integer(std::int64_t value) { out_ += std::to_string(value); }
  void null() { out_ += "null"; }
  // A value kept as read: its own pretty text, shifted to the current depth.
  void raw(const Json& value) {
    const std::string text = jsonText(value, 2);
    // An odd item in "stock" is written at depth 2, so its lines after the first get 4 more
    // spaces. JSON escapes line breaks inside strings, so a newline met here is layout and the
    // shift cannot alter a value.
    const std::string indent(2 * first_.size(), ' ');
    for (const char c : text) {
      out_ += c;
      if (c == '\n') out_ += indent;
    }
  }

 private:
  void quoted(std::string_view value) { appendQuoted(out_, value); }

  std::string& out_;
  std::vector<bool> first_;
};

}  // namespace

std::string stockKey(const StockRow& row) {
  // The compact text of the list, written directly: a JSON tree per row costs more than the digest.
  std::string list = "[";
  // Store 12 with 1050 cents for May 2024 and option "oui" gives
  // ["12","2024-05-01","FIFO",1050,"oui"]. The source is left out, so the same value offered by
  // two routes has the same key. A change of order, spacing or escaping would change the digest
  // and no longer match keys already in files.
  appendQuoted(list, row.storeId);
  list += ',';
  appendQuoted(list, row.month);
  list += ',';
  appendQuoted(list, row.basis);
  list += ',';
  list += std::to_string(row.amountCents);
  list += ',';
  appendQuoted(list, row.stockOption);
  list += ']';
  return platform::sha256Hex(list);
}

QueueFileRead readQueueFile(std::string text) {
  QueueFileRead out;
  // A UTF-8 byte order mark is dropped before the nesting check and the parser see the text.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  TreeBuilder tree;
  // The nesting is checked first, so text that is too deep is not parsed at all. A root such as a
  // list is refused like malformed text.
  if (!nestingWithin(text, MAX_NESTING) || !Json::sax_parse(text, &tree) || !tree.root.is_object()) {
    out.problem = "JSON invalide";
    return out;
  }
  Json& root = tree.root;
  // Done before anything is moved out: recordOf later takes these values as objects without
  // testing them again. A missing record is accepted here and counts as a migration below.
  for (const char* record : {"stock", "archives", "unverified"}) {
    const auto it = root.find(record);
    if (it != root.end() && !it->is_object()) {
      out.problem = std::string("« ") + record + " » n’est pas un objet";
      return out;
    }
  }

  QueueRecords& q = out.records.emplace();
  bool& changed = out.migrated;
  const auto field = [&root](const char* name) -> const Json* {
    const auto it = root.find(name);
    return it == root.end() ? nullptr : &*it;
  };
  const Json* enabled = field("enabled");
  // Only the JSON value true enables the queue. A missing field, 1 or "true" reads as false,
  // although a new QueueRecords starts enabled.
  q.enabled = enabled && *enabled == true;
  const Json* message = field("message");
  q.message = message && message->is_string() ? message->get<std::string>() : "";
  const Json* suspension = field("suspension");
  q.suspension =
      suspension && suspension->is_string() ? std::optional(suspension->get<std::string>()) : std::nullopt;
  const Json* blocked = field("archivesBlocked");
  q.archivesBlocked = blocked && *blocked == true;
  const Json* preference = field("preference");
  if (preference && preference->is_string()) {
    q.preference = preference->get<std::string>();
  } else {
    // An older engine's file: its mode mapped once.
    changed = true;
    // An enabled queue becomes "auto", and so does one stopped by the old default pause, which is
    // switched on with the new message. The other two branches leave the queue disabled: a message
    // starting "publication en pause" reads as a manual pause, any other as a protection with its
    // own suspension mark.
    if (q.enabled) {
      q.preference = "auto";
    } else if (q.message == OLD_DEFAULT_PAUSE) {
      q.enabled = true;
      q.preference = "auto";
      q.message = NEW_QUEUE_MESSAGE;
    } else if (lowerLatin(q.message).starts_with("publication en pause")) {
      q.preference = "manual-pause";
    } else {
      q.preference = "protection";
      q.suspension = "legacy-protection";
    }
  }

  for (auto& [name, value] : static_cast<Json::object_t::Container&>(root.get_ref<Json::object_t&>())) {
    // The fields that queueFileText writes by name. A new field must be added here too, or it
    // would also land in `extra` and be written twice.
    static const std::unordered_set<std::string> known{"enabled", "preference",     "suspension",
                                                       "stock",   "archives",       "unverified",
                                                       "message", "archivesBlocked"};
    if (!known.count(name)) q.extra.emplace_back(name, std::move(value));
  }

  // Finds one of the three records, the first if its name occurs twice. When it is absent the file
  // is marked as migrated, so that it is written again with the record in place.
  const auto recordOf = [&](const char* name) -> Json::object_t::Container* {
    const auto it = root.find(name);
    if (it == root.end()) {
      changed = true;
      return nullptr;
    }
    return &static_cast<Json::object_t::Container&>(it->get_ref<Json::object_t&>());
  };

  if (auto* stock = recordOf("stock")) {
    // The views point at keys inside the tree. The loop copies the keys and moves only the values,
    // so the views stay valid.
    std::unordered_set<std::string_view> seen;
    seen.reserve(stock->size());
    for (auto& [key, value] : *stock) {
      if (!seen.insert(key).second) continue;
      // The mark does not survive a reading: the item comes back with its status alone, and the
      // file is marked for rewriting. It is removed before the item is judged, so an odd item
      // loses it too.
      if (value.is_object() && value.contains("inFlight")) {
        value.erase("inFlight");
        changed = true;
      }
      QueuedStock item;
      item.key = key;
      std::optional<int> status;
      std::optional<StockRow> row;
      if (value.is_object()) {
        const auto statusAt = value.find("status");
        const auto rowAt = value.find("row");
        if (statusAt != value.end()) status = statusFrom(*statusAt);
        // takeRow empties the texts of a good row, so it runs only once the status is known to be
        // good. Otherwise an item with an unknown status would be kept as odd with a gutted row.
        if (status && rowAt != value.end()) row = takeRow(*rowAt);
      }
      if (status && row) {
        item.status = static_cast<QueueStatus>(*status);
        item.row = std::move(*row);
        if (item.status == QueueStatus::Review) item.error = memberString(value, "error").value_or("");
      } else {
        item.odd = std::move(value);
      }
      q.stock.push_back(std::move(item));
    }
  }
  if (auto* archives = recordOf("archives")) {
    std::unordered_set<std::string_view> seen;
    for (auto& [key, value] : *archives) {
      if (!seen.insert(key).second) continue;
      QueuedArchive item;
      item.key = key;
      // A missing "status" is read as null, which statusFrom turns into none.
      const auto status = value.is_object() ? statusFrom(value.value("status", Json())) : std::nullopt;
      const bool metaOk = value.is_object() && value.value("meta", Json()).is_object();
      auto csv = value.is_object() ? memberString(value, "csv") : std::nullopt;
      // A pending archive needs its csv, since that text is still to be sent; a sent or review one
      // is accepted without it.
      if (status && metaOk && (*status != 0 || csv)) {
        item.status = static_cast<QueueStatus>(*status);
        item.meta = std::move(value["meta"]);
        // The csv of a sent or review archive is dropped here, so the next writing leaves it out
        // of the file.
        if (item.status == QueueStatus::Pending) item.csv = std::move(csv);
        if (item.status == QueueStatus::Review) item.error = memberString(value, "error").value_or("");
      } else {
        item.odd = std::move(value);
      }
      q.archives.push_back(std::move(item));
    }
  }
  if (auto* unverified = recordOf("unverified")) {
    std::unordered_set<std::string_view> seen;
    for (auto& [key, value] : *unverified) {
      if (!seen.insert(key).second) continue;
      q.unverified.emplace_back(key, std::move(value));
    }
  }
  return out;
}

std::string queueFileText(const QueueRecords& q) {
  // Room reserved to avoid regrowing the string; a wrong guess costs speed, not correctness.
  // 20,000 stock items reserve 8,401,024 bytes, and an archive with an 8,000-byte csv adds 600 +
  // 8,000 + 1,000.
  std::size_t estimate = 1024 + q.stock.size() * 420;
  for (const auto& item : q.archives)
    estimate += 600 + (item.csv ? item.csv->size() + item.csv->size() / 8 : 0);
  std::string out;
  out.reserve(estimate);
  FileText w(out);
  w.open();
  w.key("enabled").boolean(q.enabled);
  w.key("preference").text(q.preference);
  // Written as null when there is none, and the reader turns null back into none.
  w.key("suspension");
  if (q.suspension) {
    w.text(*q.suspension);
  } else {
    w.null();
  }
  w.key("stock").open();
  for (const QueuedStock& item : q.stock) {
    w.key(item.key);
    // An odd item goes back under its own key, at its place in the order, and its other members
    // are not consulted.
    if (item.odd) {
      w.raw(*item.odd);
      continue;
    }
    w.open();
    w.key("status").text(statusText(static_cast<int>(item.status)));
    w.key("row").open();
    w.key("store_id").text(item.row.storeId);
    w.key("month").text(item.row.month);
    w.key("basis").text(item.row.basis);
    w.key("amount_cents").integer(item.row.amountCents);
    w.key("stock_option").text(item.row.stockOption);
    w.key("source").text(item.row.source);
    w.close();
    if (item.status == QueueStatus::Review) w.key("error").text(item.error);
    // Written only when true, so an item at rest has no such field.
    if (item.inFlight) w.key("inFlight").boolean(true);
    w.close();
  }
  w.close();
  w.key("archives").open();
  for (const QueuedArchive& item : q.archives) {
    w.key(item.key);
    if (item.odd) {
      w.raw(*item.odd);
      continue;
    }
    w.open();
    w.key("status").text(statusText(static_cast<int>(item.status)));
    w.key("meta").raw(item.meta);
    if (item.status == QueueStatus::Pending && item.csv) w.key("csv").text(*item.csv);
    if (item.status == QueueStatus::Review) w.key("error").text(item.error);
    w.close();
  }
  w.close();
  w.key("unverified").open();
  for (const auto& [key, entry] : q.unverified) w.key(key).raw(entry);
  w.close();
  w.key("message").text(q.message);
  if (q.archivesBlocked) w.key("archivesBlocked").boolean(true);
  // Unknown fields come last, wherever they stood in the text that was read.
  for (const auto& [name, value] : q.extra) w.key(name).raw(value);
  w.close();
  return out;
}
}  // namespace tolvenar
