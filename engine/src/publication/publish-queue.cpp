#include "publication/publish-queue.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <cctype>
#include <exception>
#include <fstream>
#include <iterator>
#include <unordered_set>

#include "platform/https.hpp"
#include "platform/platform.hpp"
#include "publication/fifo-tables.hpp"
#include "report/annual-table.hpp"
#include "util/fold.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/file-failure.hpp"

namespace tolvenar {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* NEW_FILE_MESSAGE = "Publication automatique prête dès la connexion du compte Tolvenar.";
constexpr const char* OLD_DEFAULT_PAUSE = "Envoi automatique en pause. Active-le quand ton quota le permet.";
constexpr const char* LOCAL_CONFLICT = "Sources locales différentes pour le même mois";
constexpr const char* CLOUD_CONFLICT = "Valorisation différente déjà présente";
constexpr const char* UNKNOWN_STORE = "Magasin inconnu";
constexpr const char* TOO_LARGE = "CSV trop volumineux : conservé localement.";
constexpr const char* ARCHIVE_CAP = "Limite préventive archives Tolvenar";
// A file this engine writes never nests deeper; a deeper one is damaged.
constexpr std::size_t MAX_NESTING = 32;

// Lower case for ASCII and the accented capitals of Latin-1 (É → é), enough to compare the
// French and English words the messages are classified by.
std::string lowerText(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c + 32);
    } else if (c == 0xC3 && i + 1 < out.size()) {
      const auto next = static_cast<unsigned char>(out[i + 1]);
      if (next >= 0x80 && next <= 0x9E && next != 0x97) out[i + 1] = static_cast<char>(next + 0x20);
      ++i;
    }
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// "Supabase (4" followed by two digits, other than 429.
bool otherRefusal(std::string_view lower) {
  for (std::size_t at = lower.find("supabase (4"); at != std::string_view::npos;
       at = lower.find("supabase (4", at + 1)) {
    const std::size_t d = at + 11;
    if (d + 1 < lower.size() && std::isdigit(static_cast<unsigned char>(lower[d])) &&
        std::isdigit(static_cast<unsigned char>(lower[d + 1])) && lower.substr(d - 1, 3) != "429") {
      return true;
    }
  }
  return false;
}

bool isSpaceAt(std::string_view text, std::size_t at, std::size_t& width) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    width = 1;
    return true;
  }
  if (text.substr(at, 2) == "\xC2\xA0") {  // no-break space
    width = 2;
    return true;
  }
  if (text.substr(at, 3) == "\xE2\x80\xAF") {  // narrow no-break space
    width = 3;
    return true;
  }
  return false;
}

// Accents removed and lower-cased, the text holds "total", white space, "verifi".
bool certifiedTotal(std::string_view verification) {
  const std::string plain = lowerAscii(withoutAccents(verification));
  const std::string_view text = plain;
  for (std::size_t at = text.find("total"); at != std::string_view::npos; at = text.find("total", at + 1)) {
    std::size_t i = at + 5;
    std::size_t width = 0;
    bool spaced = false;
    while (i < text.size() && isSpaceAt(text, i, width)) {
      i += width;
      spaced = true;
    }
    if (spaced && text.substr(i, 6) == "verifi") return true;
  }
  return false;
}

bool finalStatus(RowStatus status) {
  return isDone(status);
}

std::string cut(std::string_view text, std::size_t units) {
  return std::string(utf16Prefix(text, units));
}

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

  Json root;

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool value) { return put(Json(value)) != nullptr; }
  bool number_integer(number_integer_t value) { return put(Json(value)) != nullptr; }
  bool number_unsigned(number_unsigned_t value) { return put(Json(value)) != nullptr; }
  bool number_float(number_float_t value, const string_t&) { return put(Json(value)) != nullptr; }
  bool string(string_t& value) { return put(Json(std::move(value))) != nullptr; }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    open_.push_back(put(Json::object()));
    return true;
  }
  bool key(string_t& name) {
    auto& object = open_.back()->get_ref<Json::object_t&>();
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
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

 private:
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

  std::vector<Json*> open_;
  Json* slot_ = nullptr;
};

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
  if (!store || !month || !basis || !option || !source || amount == value.end() ||
      !amount->is_number_integer()) {
    return std::nullopt;
  }
  return StockRow{std::move(*store),           std::move(*month),  std::move(*basis),
                  amount->get<std::int64_t>(), std::move(*option), std::move(*source)};
}

// --- Writing the file ----------------------------------------------------------------------------

bool plainUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) return false;
      ++i;
      continue;
    }
    std::size_t extra = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
    } else {
      return false;
    }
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
  explicit FileText(std::string& out) : out_(out) {}

  FileText& key(std::string_view name) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    out_ += '\n';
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

std::string monthIndex(const StockRow& row) {
  std::string key = row.storeId;
  key += '\0';
  key += row.month;
  key += '\0';
  key += row.basis;
  return key;
}

std::string failureText(const std::exception_ptr& failure) {
  return logging::describe(failure);
}

}  // namespace

PublishFailure classifyPublishFailure(std::string_view message) {
  const std::string lower = lowerText(message);
  if (contains(lower, "quota") || contains(lower, "limite préventive") ||
      contains(lower, "stockage saturé")) {
    return PublishFailure::Quota;
  }
  const auto token = lower.find("token");
  if (contains(lower, "supabase (401)") || contains(lower, "supabase (403)") || contains(lower, "expiré") ||
      contains(lower, "expired") || contains(lower, "refresh token") ||
      (token != std::string::npos && lower.find("invalid", token + 5) != std::string::npos)) {
    return PublishFailure::Auth;
  }
  if (contains(lower, "supabase (429)")) return PublishFailure::RateLimit;
  if (otherRefusal(lower)) return PublishFailure::Refusal;
  return PublishFailure::Transient;
}

std::chrono::milliseconds publishRetryDelay(PublishFailure failure, int failures,
                                            std::chrono::milliseconds base,
                                            std::chrono::milliseconds longDelay) {
  if (failure == PublishFailure::RateLimit) return std::max(longDelay, base);
  std::int64_t factor = 1;
  for (int k = 0; k < std::min(std::max(failures - 1, 0), 3); ++k) factor *= 3;
  return std::min(base * factor, longDelay);
}

std::string stockKey(const StockRow& row) {
  // The compact text of the list, written directly: a JSON tree per row costs more than the digest.
  std::string list = "[";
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

Json toJson(const PublicationStatus& s) {
  Json out = Json::object();
  out["enabled"] = s.enabled;
  out["preference"] = s.preference;
  out["suspension"] = s.suspension ? Json(*s.suspension) : Json(nullptr);
  out["message"] = s.message;
  out["busy"] = s.busy;
  out["stockPending"] = s.stockPending;
  out["stockSent"] = s.stockSent;
  out["stockReview"] = s.stockReview;
  out["stockUnverified"] = s.stockUnverified;
  out["archivePending"] = s.archivePending;
  out["archiveSent"] = s.archiveSent;
  out["archiveReview"] = s.archiveReview;
  out["archivesBlocked"] = s.archivesBlocked;
  return out;
}

PublishQueue::PublishQueue(SupabaseClient& cloud, const RouteStore& routes, fs::path workspace, Notify notify,
                           asio::any_io_executor executor, PublishQueueOptions options)
    : cloud_(cloud),
      routes_(routes),
      file_(std::move(workspace) / PUBLICATION_FILE),
      notify_(std::move(notify)),
      executor_(executor),
      options_(options),
      timer_(executor),
      alive_(std::make_shared<bool>(true)) {
  message_ = NEW_FILE_MESSAGE;
  load();
}

PublishQueue::~PublishQueue() = default;

// --- Load ----------------------------------------------------------------------------------------

void PublishQueue::keepAside(const std::string& why) {
  const std::string stamp = [] {
    std::string t = isoNow();
    std::replace(t.begin(), t.end(), ':', '-');
    std::replace(t.begin(), t.end(), '.', '-');
    return t;
  }();
  const std::string name = "tolvenar-publication-v1.illisible-" + stamp + "-" + randomHex(2) + ".json";
  const fs::path aside = file_.parent_path() / platform::pathFromUtf8(name);
  std::error_code ec;
  fs::rename(file_, aside, ec);
  if (ec) {
    std::error_code copied;
    if (fs::copy_file(file_, aside, copied) && !copied) ec.clear();
  }
  std::string notice;
  if (!ec) {
    notice = "File de publication illisible (" + why + ") : conservée sous " + name +
             ", une file vide la remplace.";
  } else {
    notice = "File de publication illisible (" + why + ") et impossible à mettre de côté : " +
             fileFailureText(fileProblem(ec), file_);
    logging::warning("publication", "Mise de côté de " + platform::pathToUtf8(file_) + " : " + ec.message());
  }
  logging::warning("publication", notice);
  if (notify_) notify_(cut(notice, MESSAGE_MAX));
}

void PublishQueue::load() {
  std::error_code ec;
  if (!fs::exists(file_, ec)) return;

  std::string text;
  {
    std::ifstream in(file_, std::ios::binary);
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in || in.bad()) {
      keepAside("lecture impossible");
      return;
    }
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  TreeBuilder tree;
  if (!nestingWithin(text, MAX_NESTING) || !Json::sax_parse(text, &tree) || !tree.root.is_object()) {
    keepAside("JSON invalide");
    return;
  }
  Json& root = tree.root;
  for (const char* record : {"stock", "archives", "unverified"}) {
    const auto it = root.find(record);
    if (it != root.end() && !it->is_object()) {
      keepAside(std::string("« ") + record + " » n’est pas un objet");
      return;
    }
  }

  bool changed = false;
  const auto field = [&root](const char* name) -> const Json* {
    const auto it = root.find(name);
    return it == root.end() ? nullptr : &*it;
  };
  const Json* enabled = field("enabled");
  enabled_ = enabled && *enabled == true;
  const Json* message = field("message");
  message_ = message && message->is_string() ? message->get<std::string>() : "";
  const Json* suspension = field("suspension");
  suspension_ =
      suspension && suspension->is_string() ? std::optional(suspension->get<std::string>()) : std::nullopt;
  const Json* blocked = field("archivesBlocked");
  archivesBlocked_ = blocked && *blocked == true;
  const Json* preference = field("preference");
  if (preference && preference->is_string()) {
    preference_ = preference->get<std::string>();
  } else {
    // An older engine's file: its mode mapped once.
    changed = true;
    if (enabled_) {
      preference_ = "auto";
    } else if (message_ == OLD_DEFAULT_PAUSE) {
      enabled_ = true;
      preference_ = "auto";
      message_ = NEW_FILE_MESSAGE;
    } else if (lowerText(message_).starts_with("publication en pause")) {
      preference_ = "manual-pause";
    } else {
      preference_ = "protection";
      suspension_ = "legacy-protection";
    }
  }

  for (auto& [name, value] : static_cast<Json::object_t::Container&>(root.get_ref<Json::object_t&>())) {
    static const std::unordered_set<std::string> known{"enabled", "preference",     "suspension",
                                                       "stock",   "archives",       "unverified",
                                                       "message", "archivesBlocked"};
    if (!known.count(name)) extra_.emplace_back(name, std::move(value));
  }

  const auto recordOf = [&](const char* name) -> Json::object_t::Container* {
    const auto it = root.find(name);
    if (it == root.end()) {
      changed = true;
      return nullptr;
    }
    return &static_cast<Json::object_t::Container&>(it->get_ref<Json::object_t&>());
  };

  if (auto* stock = recordOf("stock")) {
    stockByKey_.reserve(stock->size());
    for (auto& [key, value] : *stock) {
      if (stockByKey_.count(key)) continue;
      if (value.is_object() && value.contains("inFlight")) {
        value.erase("inFlight");
        changed = true;
      }
      StockItem item;
      item.key = key;
      std::optional<int> status;
      std::optional<StockRow> row;
      if (value.is_object()) {
        const auto statusAt = value.find("status");
        const auto rowAt = value.find("row");
        if (statusAt != value.end()) status = statusFrom(*statusAt);
        if (status && rowAt != value.end()) row = takeRow(*rowAt);
      }
      if (status && row) {
        item.status = static_cast<Status>(*status);
        item.row = std::move(*row);
        if (item.status == Status::Review) item.error = memberString(value, "error").value_or("");
      } else {
        item.odd = std::move(value);
      }
      stock_.push_back(std::move(item));
      indexStock(stock_.size() - 1);
    }
  }
  if (auto* archives = recordOf("archives")) {
    for (auto& [key, value] : *archives) {
      if (archiveByKey_.count(key)) continue;
      ArchiveItem item;
      item.key = key;
      const auto status = value.is_object() ? statusFrom(value.value("status", Json())) : std::nullopt;
      const bool metaOk = value.is_object() && value.value("meta", Json()).is_object();
      auto csv = value.is_object() ? memberString(value, "csv") : std::nullopt;
      if (status && metaOk && (*status != 0 || csv)) {
        item.status = static_cast<Status>(*status);
        item.meta = std::move(value["meta"]);
        if (item.status == Status::Pending) item.csv = std::move(csv);
        if (item.status == Status::Review) item.error = memberString(value, "error").value_or("");
      } else {
        item.odd = std::move(value);
      }
      archiveByKey_.emplace(item.key, archives_.size());
      archives_.push_back(std::move(item));
    }
  }
  if (auto* unverified = recordOf("unverified")) {
    for (auto& [key, value] : *unverified) {
      if (unverifiedByKey_.count(key)) continue;
      unverifiedByKey_.emplace(key, unverified_.size());
      unverified_.emplace_back(key, std::move(value));
    }
  }
  if (!changed) return;
  // Start-up goes on without the migrated file: the next change writes it.
  try {
    save();
  } catch (const std::exception& e) {
    const std::string notice = cut("Publication locale : " + userMessage(e), MESSAGE_MAX);
    logging::warning("publication", notice);
    if (notify_) notify_(notice);
  }
}

void PublishQueue::indexStock(std::size_t at) {
  const StockItem& item = stock_[at];
  stockByKey_.emplace(item.key, at);
  if (!item.odd) stockByMonth_[monthIndex(item.row)].push_back(at);
}

// --- Save ----------------------------------------------------------------------------------------

std::string PublishQueue::fileText() const {
  std::size_t estimate = 1024 + stock_.size() * 420;
  for (const auto& item : archives_)
    estimate += 600 + (item.csv ? item.csv->size() + item.csv->size() / 8 : 0);
  std::string out;
  out.reserve(estimate);
  FileText w(out);
  w.open();
  w.key("enabled").boolean(enabled_);
  w.key("preference").text(preference_);
  w.key("suspension");
  if (suspension_) {
    w.text(*suspension_);
  } else {
    w.null();
  }
  w.key("stock").open();
  for (const StockItem& item : stock_) {
    w.key(item.key);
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
    if (item.status == Status::Review) w.key("error").text(item.error);
    if (item.inFlight) w.key("inFlight").boolean(true);
    w.close();
  }
  w.close();
  w.key("archives").open();
  for (const ArchiveItem& item : archives_) {
    w.key(item.key);
    if (item.odd) {
      w.raw(*item.odd);
      continue;
    }
    w.open();
    w.key("status").text(statusText(static_cast<int>(item.status)));
    w.key("meta").raw(item.meta);
    if (item.status == Status::Pending && item.csv) w.key("csv").text(*item.csv);
    if (item.status == Status::Review) w.key("error").text(item.error);
    w.close();
  }
  w.close();
  w.key("unverified").open();
  for (const auto& [key, entry] : unverified_) w.key(key).raw(entry);
  w.close();
  w.key("message").text(message_);
  if (archivesBlocked_) w.key("archivesBlocked").boolean(true);
  for (const auto& [name, value] : extra_) w.key(name).raw(value);
  w.close();
  return out;
}

void PublishQueue::save() {
  fs::path temporary = file_;
  temporary += platform::pathFromUtf8("." + randomHex(4) + ".tmp");
  try {
    if (file_.has_parent_path()) fs::create_directories(file_.parent_path());
    platform::replaceFile(file_, temporary, fileText());
  } catch (const fs::filesystem_error& e) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    // In French, naming the queue's file; moteur.log keeps the system's words.
    throw UserError(userMessage(e));
  }
}

void PublishQueue::say(std::string message) {
  message_ = cut(message, MESSAGE_MAX);
  if (notify_) notify_(message_);
  save();
}

// --- Status and modes ----------------------------------------------------------------------------

PublicationStatus PublishQueue::status() const {
  PublicationStatus s;
  s.enabled = enabled_;
  s.preference = preference_;
  s.suspension = suspension_;
  s.message = message_;
  s.busy = busy_;
  for (const StockItem& item : stock_) {
    if (item.odd) continue;
    ++(item.status == Status::Pending ? s.stockPending
       : item.status == Status::Sent  ? s.stockSent
                                      : s.stockReview);
  }
  s.stockUnverified = static_cast<std::int64_t>(unverified_.size());
  for (const ArchiveItem& item : archives_) {
    if (item.odd) continue;
    ++(item.status == Status::Pending ? s.archivePending
       : item.status == Status::Sent  ? s.archiveSent
                                      : s.archiveReview);
  }
  s.archivesBlocked = archivesBlocked_;
  return s;
}

PublicationStatus PublishQueue::setEnabled(bool enabled) {
  enabled_ = enabled;
  preference_ = enabled ? "auto" : "manual-pause";
  suspension_.reset();
  failures_ = 0;
  cancelRetry();
  say(enabled ? "Publication automatique activée." : "Publication en pause. Résultats conservés sur ce PC.");
  if (enabled) kick();
  return status();
}

void PublishQueue::onCloudLogin() {
  if (preference_ == "auto" && suspension_ == "auth") {
    suspension_.reset();
    enabled_ = true;
    failures_ = 0;
    say("Compte reconnecté : reprise des publications en attente.");
  }
  kick();
}

std::optional<std::chrono::milliseconds> PublishQueue::pendingRetry() const {
  return retryDelay_;
}

// --- Additions -----------------------------------------------------------------------------------

std::size_t PublishQueue::addStockRows(const std::vector<StockRow>& rows) {
  std::size_t added = 0;
  if (rows.size() > 1) {
    stockByKey_.reserve(stock_.size() + rows.size());
    stockByMonth_.reserve(stockByMonth_.size() + rows.size());
  }
  for (const StockRow& row : rows) {
    std::string key = stockKey(row);
    if (stockByKey_.count(key)) continue;
    std::vector<std::size_t>& related = stockByMonth_[monthIndex(row)];
    bool same = false;
    bool blocked = false;
    for (const std::size_t at : related) {
      const StockItem& other = stock_[at];
      if (other.row.amountCents == row.amountCents && other.row.stockOption == row.stockOption) same = true;
      if ((other.status == Status::Pending && !other.inFlight) || other.status == Status::Review)
        blocked = true;
    }
    if (same) continue;
    StockItem item;
    item.key = std::move(key);
    item.row = row;
    if (blocked) {
      item.status = Status::Review;
      item.error = LOCAL_CONFLICT;
      for (const std::size_t at : related) {
        StockItem& other = stock_[at];
        if (other.status == Status::Pending && !other.inFlight) {
          other.status = Status::Review;
          other.error = LOCAL_CONFLICT;
        }
      }
    }
    stock_.push_back(std::move(item));
    indexStock(stock_.size() - 1);
    ++added;
  }
  return added;
}

std::size_t PublishQueue::addStock(const std::vector<StockRow>& rows) {
  const std::size_t added = addStockRows(rows);
  if (added > 0) save();
  return added;
}

int PublishQueue::markOne(const Route& route, const Step& step, const Row& result) {
  if (route.localOnly.value_or(false) || lowerText(trim(route.methodLabel)) != "fifo") return 0;
  const std::string key = route.id + "|" + step.id + "|" + result.id;
  const auto found = unverifiedByKey_.find(key);
  const std::string verification = result.verification.value_or("");
  if (result.status != RowStatus::Ok || certifiedTotal(verification)) {
    if (found == unverifiedByKey_.end()) return 0;
    unverified_.erase(unverified_.begin() + static_cast<std::ptrdiff_t>(found->second));
    unverifiedByKey_.clear();
    for (std::size_t i = 0; i < unverified_.size(); ++i) unverifiedByKey_.emplace(unverified_[i].first, i);
    return 1;
  }
  if (found != unverifiedByKey_.end()) return 0;
  Json entry = Json::object();
  entry["store"] = result.name.empty() ? result.id : result.name;
  entry["month"] = step.month;
  entry["reason"] =
      "Total non certifié : " + cut(verification.empty() ? "absence de vérification" : verification, 70);
  unverifiedByKey_.emplace(key, unverified_.size());
  unverified_.emplace_back(key, std::move(entry));
  return 2;
}

bool PublishQueue::markUnverified(const Route& route, const Step& step, const Row& result) {
  const int change = markOne(route, step, result);
  if (change != 0) save();
  return change == 2;
}

std::size_t PublishQueue::markUnverified(const Route& route) {
  std::size_t added = 0;
  bool changed = false;
  for (const Step& step : route.steps) {
    for (const Row& result : step.results) {
      const int change = markOne(route, step, result);
      changed = changed || change != 0;
      added += change == 2;
    }
  }
  if (changed) save();
  return added;
}

bool PublishQueue::addArchiveItem(const Route& route, const Step* step, bool partial) {
  if (!step) return false;
  const auto& results = step->results;
  if (std::none_of(results.begin(), results.end(), [](const Row& r) { return r.status == RowStatus::Ok; }))
    return false;
  const bool allFinal =
      std::all_of(results.begin(), results.end(), [](const Row& r) { return finalStatus(r.status); });
  const bool complete = allFinal && step->phase == StepPhase::Done;
  if (!partial && !complete) return false;

  auto csv = routes_.fileFor(route, step->id);
  if (!csv) {
    routes_.writeMonth(route, *step);
    csv = routes_.fileFor(route, step->id);
  }
  if (!csv) return false;
  std::string text;
  {
    std::ifstream in(csv->file, std::ios::binary);
    if (!in) throw UserError("Fichier CSV illisible : " + csv->name);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) throw UserError("Fichier CSV illisible : " + csv->name);
  }
  const std::string digest = platform::sha256Hex(text);
  std::string key = route.id + "|" + step->id + "|" + digest;
  if (archiveByKey_.count(key)) return false;

  const auto firstOf = [](std::initializer_list<const std::string*> texts) {
    for (const std::string* t : texts) {
      if (!t->empty()) return *t;
    }
    return std::string();
  };
  Json meta = Json::object();
  meta["route_id"] = route.id;
  meta["step_id"] = step->id;
  meta["sha256"] = digest;
  meta["filename"] = csv->name;
  meta["stock_date"] = step->date;
  meta["group_name"] = cut(route.groupName.empty() ? std::string("Sélection") : route.groupName, 100);
  meta["method"] = cut(firstOf({&route.methodLabel, &route.method}), 80);
  meta["stock_option"] = cut(firstOf({&route.hideLabel, &route.hide}), 80);
  meta["complete"] = complete;
  meta["success"] =
      std::count_if(results.begin(), results.end(), [](const Row& r) { return r.status == RowStatus::Ok; });
  meta["total"] = results.size();
  meta["route_created_at"] = route.createdAt;

  ArchiveItem item;
  item.key = std::move(key);
  item.meta = std::move(meta);
  if (text.size() > ARCHIVE_MAX_BYTES) {
    item.status = Status::Review;
    item.error = TOO_LARGE;
  } else {
    item.csv = std::move(text);
  }
  archiveByKey_.emplace(item.key, archives_.size());
  archives_.push_back(std::move(item));
  return true;
}

bool PublishQueue::addArchive(const Route& route, const Step* step, bool partial) {
  if (!addArchiveItem(route, step, partial)) return false;
  save();
  return true;
}

std::size_t PublishQueue::addRun(const Route& route, bool partial, bool includeLocalOnly) {
  std::size_t added = addStockRows(fifoRows(route));
  bool changed = added > 0;
  const bool localOnly = route.localOnly.value_or(false);
  if (!localOnly) {
    for (const Step& step : route.steps) {
      for (const Row& result : step.results) changed = markOne(route, step, result) != 0 || changed;
    }
  }
  if (!localOnly || includeLocalOnly) {
    for (const Step& step : route.steps) {
      if (addArchiveItem(route, &step, partial)) {
        ++added;
        changed = true;
      }
    }
  }
  if (changed) save();
  return added;
}

void PublishQueue::saved(const Route& route, const Step& step, const Row* result) {
  if (result) {
    if (result->status == RowStatus::Ok) {
      std::vector<StockRow> rows;
      if (auto row = fifoRow(route, step, *result, parisMonth())) rows.push_back(std::move(*row));
      const bool added = addStockRows(rows) > 0;
      const bool marked = markOne(route, step, *result) != 0;
      if (added || marked) save();
    }
  } else if (!route.localOnly.value_or(false)) {
    addArchive(route, &step, false);
  }
  kick();
}

// --- Sending -------------------------------------------------------------------------------------

void PublishQueue::kick() {
  if (busy_ || retryDelay_ || !enabled_ || !cloud_.status().connected) return;
  busy_ = true;
  std::weak_ptr<bool> alive = alive_;
  asio::co_spawn(executor_, sendLoop(), [this, alive](std::exception_ptr failure) {
    if (alive.expired()) return;
    busy_ = false;
    if (!failure) return;
    for (StockItem& item : stock_) item.inFlight = false;
    const std::string notice = cut("Publication locale : " + failureText(failure), MESSAGE_MAX);
    logging::warning("publication", notice);
    if (notify_) notify_(notice);
  });
}

asio::awaitable<void> PublishQueue::sendLoop() {
  while (enabled_ && cloud_.status().connected) {
    while (firstPendingStock_ < stock_.size() &&
           (stock_[firstPendingStock_].odd || stock_[firstPendingStock_].status != Status::Pending)) {
      ++firstPendingStock_;
    }
    std::vector<std::size_t> batch;
    for (std::size_t i = firstPendingStock_; i < stock_.size() && batch.size() < BATCH; ++i) {
      const StockItem& item = stock_[i];
      if (!item.odd && item.status == Status::Pending && !item.inFlight) batch.push_back(i);
    }
    if (!batch.empty()) {
      std::vector<StockRow> rows;
      rows.reserve(batch.size());
      for (const std::size_t i : batch) {
        stock_[i].inFlight = true;
        rows.push_back(stock_[i].row);
      }
      FifoAck ack;
      std::exception_ptr failure;
      try {
        ack = co_await publishFIFO(cloud_, std::move(rows));
      } catch (...) {
        failure = std::current_exception();
      }
      for (const std::size_t i : batch) stock_[i].inFlight = false;
      if (failure) {
        failed(failure);
        co_return;
      }
      const std::unordered_set<std::string> conflicts(ack.conflicts.begin(), ack.conflicts.end());
      const std::unordered_set<std::string> unknown(ack.unknown.begin(), ack.unknown.end());
      for (const std::size_t i : batch) {
        StockItem& item = stock_[i];
        if (conflicts.count(monthKey(item.row.storeId, item.row.month))) {
          item.status = Status::Review;
          item.error = CLOUD_CONFLICT;
        } else if (unknown.count(item.row.storeId)) {
          item.status = Status::Review;
          item.error = UNKNOWN_STORE;
        } else {
          item.status = Status::Sent;
        }
      }
      failures_ = 0;
      const PublicationStatus counts = status();
      std::string message = "Valorisations publiées · " + std::to_string(counts.stockPending) + " en attente";
      if (counts.stockReview > 0) message += " · " + std::to_string(counts.stockReview) + " à vérifier";
      say(std::move(message));
      continue;
    }

    if (archivesBlocked_) break;
    while (
        firstPendingArchive_ < archives_.size() &&
        (archives_[firstPendingArchive_].odd || archives_[firstPendingArchive_].status != Status::Pending)) {
      ++firstPendingArchive_;
    }
    if (firstPendingArchive_ == archives_.size()) break;
    const std::size_t at = firstPendingArchive_;
    Json record = archives_[at].meta;
    record["csv_text"] = archives_[at].csv.value_or("");
    std::exception_ptr failure;
    try {
      co_await publishArchive(cloud_, std::move(record));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      archives_[at].status = Status::Sent;
      archives_[at].csv.reset();
      failures_ = 0;
      say("CSV archivé · " + std::to_string(status().archivePending) + " en attente");
      continue;
    }
    if (contains(failureText(failure), ARCHIVE_CAP)) {
      archivesBlocked_ = true;
      say("Plafond des archives atteint : CSV conservés sur le PC.");
      continue;
    }
    failed(failure);
    co_return;
  }
}

void PublishQueue::failed(const std::exception_ptr& failure) {
  ++failures_;
  // Switched off by the user while the request was under way: that choice stands as made.
  if (!enabled_) return;
  const std::string text = failureText(failure);
  const PublishFailure kind = classifyPublishFailure(text);
  std::optional<std::string> suspension;
  if (kind == PublishFailure::Quota) suspension = "quota";
  if (kind == PublishFailure::Auth) suspension = "auth";
  if (kind == PublishFailure::RateLimit && failures_ >= 3) suspension = "rate-limit";
  if (kind == PublishFailure::Refusal) suspension = "refus";
  if (suspension) {
    enabled_ = false;
    suspension_ = std::move(suspension);
    say("Publication suspendue : " + text + " · données locales conservées.");
    return;
  }
  retryLater(publishRetryDelay(kind, failures_, options_.baseDelay, options_.longDelay));
  say("Envoi différé, nouvel essai automatique : " + text);
}

void PublishQueue::retryLater(std::chrono::milliseconds delay) {
  const std::uint64_t generation = ++timerGeneration_;
  retryDelay_ = delay;
  timer_.expires_after(delay);
  std::weak_ptr<bool> alive = alive_;
  timer_.async_wait([this, alive, generation](const boost::system::error_code&) {
    if (alive.expired() || generation != timerGeneration_) return;
    retryDelay_.reset();
    kick();
  });
}

void PublishQueue::cancelRetry() {
  ++timerGeneration_;
  retryDelay_.reset();
  timer_.cancel();
}

}  // namespace tolvenar
