/*
 * Keeps a file-backed outbox of stock rows, uncertified totals and CSV archives, and empties it
 * towards the cloud in the background. Additions are checked against in-memory indexes, appended,
 * then saved with the whole queue; kick() starts at most one sendLoop(), which sends stock before
 * archives and records each outcome. A failed request goes to failed(), which either suspends
 * sending or arms a timer that kicks again. The indexes hold positions, so stock and archives are
 * only appended to, and the unverified index is rebuilt after an erase. Nothing here locks: calls
 * and handlers must not run at the same time.
 */
#include "publication/publish-queue.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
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
#include "util/json-fields.hpp"

namespace tolvenar {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* LOCAL_CONFLICT = "Sources locales différentes pour le même mois";
constexpr const char* CLOUD_CONFLICT = "Valorisation différente déjà présente";
constexpr const char* UNKNOWN_STORE = "Magasin inconnu";
constexpr const char* TOO_LARGE = "CSV trop volumineux : conservé localement.";
// sendLoop() looks for this inside the failure text, so it must match the wording that text
// carries; a match blocks archives instead of counting as a failed send.
constexpr const char* ARCHIVE_CAP = "Limite préventive archives Tolvenar";

bool finalStatus(RowStatus status) {
  return isDone(status);
}

std::string cut(std::string_view text, std::size_t units) {
  return std::string(utf16Prefix(text, units));
}

// The NUL separators keep the parts apart: without them store "12" with month "3" and store "1"
// with month "23" would share a key. The basis is part of it, so values of different bases are not
// compared with each other.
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

// The one list of names for this record: toJson() walks it through FieldWriter, so a member left
// out here does not reach the JSON.
template <typename V, RecordOf<PublicationStatus> R>
void fields(V& v, R& s) {
  v.flag("enabled", s.enabled);
  v.text("preference", s.preference);
  v.text("suspension", s.suspension);
  v.text("message", s.message);
  v.flag("busy", s.busy);
  v.number("stockPending", s.stockPending);
  v.number("stockSent", s.stockSent);
  v.number("stockReview", s.stockReview);
  v.number("stockUnverified", s.stockUnverified);
  v.number("archivePending", s.archivePending);
  v.number("archiveSent", s.archiveSent);
  v.number("archiveReview", s.archiveReview);
  v.flag("archivesBlocked", s.archivesBlocked);
}

Json toJson(const PublicationStatus& status) {
  return FieldWriter::tree(status);
}

PublishQueue::PublishQueue(SupabaseClient& cloud, RouteStore& routes, fs::path workspace, Notify notify,
                           asio::any_io_executor executor, PublishQueueOptions options)
    : cloud_(cloud),
      routes_(routes),
      file_(std::move(workspace) / PUBLICATION_FILE),
      notify_(std::move(notify)),
      executor_(executor),
      options_(options),
      timer_(executor),
      alive_(std::make_shared<bool>(true)) {
  // Runs once the members are set, because it fills the indexes and may call notify_. The callback
  // must therefore be usable before the constructor returns.
  load();
}

// Destroying alive_ drops the one strong reference, which is how the weak copies held by the timer
// and completion handlers find out that the queue is gone.
PublishQueue::~PublishQueue() = default;

// --- Load ----------------------------------------------------------------------------------------

void PublishQueue::keepAside(const std::string& why) {
  // Windows does not allow a colon in a file name, hence the replacement; the random suffix keeps
  // two files set aside at the same instant apart.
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
    // When the rename fails, a copy will do: clearing ec reports success, and the unreadable
    // original stays in place until the next save replaces it.
    if (fs::copy_file(file_, aside, copied) && !copied) ec.clear();
  }
  std::string notice;
  if (!ec) {
    notice = "File de publication illisible (" + why + ") : conservée sous " + name +
             ", une file vide la remplace.";
  } else {
    notice = "File de publication illisible (" + why + ") et impossible à mettre de côté : " +
             fileFailureText(fileProblem(ec), file_);
    logging::warning(logging::Area::Publication, "Mise de côté de " + platform::pathToUtf8(file_) + " : " + ec.message());
  }
  logging::warning(logging::Area::Publication, notice);
  if (notify_) notify_(cut(notice, MESSAGE_MAX));
}

void PublishQueue::load() {
  std::error_code ec;
  if (!fs::exists(file_, ec)) return;

  std::string text;
  {
    // The block closes the stream before the text is parsed, since an open handle could stop
    // Windows from renaming the file aside or replacing it afterwards.
    std::ifstream in(file_, std::ios::binary);
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in || in.bad()) {
      keepAside("lecture impossible");
      return;
    }
  }
  QueueFileRead read = readQueueFile(std::move(text));
  if (!read.records) {
    keepAside(read.problem);
    return;
  }
  q_ = std::move(*read.records);
  stockByKey_.reserve(q_.stock.size());
  // Positions are indexed in file order, and emplace keeps the first one when a key occurs twice.
  for (std::size_t at = 0; at < q_.stock.size(); ++at) indexStock(at);
  for (std::size_t at = 0; at < q_.archives.size(); ++at) archiveByKey_.emplace(q_.archives[at].key, at);
  for (std::size_t at = 0; at < q_.unverified.size(); ++at) unverifiedByKey_.emplace(q_.unverified[at].first, at);
  if (!read.migrated) return;
  // Start-up goes on without the migrated file: the next change writes it.
  try {
    save();
  } catch (const std::exception& e) {
    const std::string notice = cut("Publication locale : " + userMessage(e), MESSAGE_MAX);
    logging::warning(logging::Area::Publication, notice);
    if (notify_) notify_(notice);
  }
}

void PublishQueue::indexStock(std::size_t at) {
  const StockItem& item = q_.stock[at];
  stockByKey_.emplace(item.key, at);
  // An odd item stays known by its key, so the same key is not queued again, but it takes no part
  // in month comparisons. It is likewise left out of the counts and of sending.
  if (!item.odd) stockByMonth_[monthIndex(item.row)].push_back(at);
}

// --- Save ----------------------------------------------------------------------------------------

void PublishQueue::save() {
  fs::path temporary = file_;
  // The temporary name extends the queue's own path, so both lie in the same folder, and its
  // random part keeps it from meeting a leftover from an earlier save.
  temporary += platform::pathFromUtf8("." + randomHex(4) + ".tmp");
  try {
    if (file_.has_parent_path()) fs::create_directories(file_.parent_path());
    platform::replaceFile(file_, temporary, queueFileText(q_));
  } catch (const fs::filesystem_error& e) {
    // The error of this clean-up is dropped so that the failure reported is the one that stopped
    // the save.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    // In French, naming the queue's file; moteur.log keeps the system's words.
    throw UserError(userMessage(e));
  }
}

// Also the save point for state changes: callers set statuses, flags and suspension in q_ first,
// and this writes them together with the message. The notification goes out before the save, so it
// is given even when saving throws.
void PublishQueue::say(std::string message) {
  q_.message = cut(message, MESSAGE_MAX);
  if (notify_) notify_(q_.message);
  save();
}

// --- Status and modes ----------------------------------------------------------------------------

PublicationStatus PublishQueue::status() const {
  PublicationStatus s;
  s.enabled = q_.enabled;
  s.preference = q_.preference;
  s.suspension = q_.suspension;
  s.message = q_.message;
  s.busy = busy_;
  for (const StockItem& item : q_.stock) {
    if (item.odd) continue;
    // Picks the counter to raise. Rows in flight still have status Pending and count as pending;
    // whatever is neither Pending nor Sent counts as review.
    ++(item.status == Status::Pending ? s.stockPending
       : item.status == Status::Sent  ? s.stockSent
                                      : s.stockReview);
  }
  s.stockUnverified = static_cast<std::int64_t>(q_.unverified.size());
  for (const ArchiveItem& item : q_.archives) {
    if (item.odd) continue;
    ++(item.status == Status::Pending ? s.archivePending
       : item.status == Status::Sent  ? s.archiveSent
                                      : s.archiveReview);
  }
  s.archivesBlocked = q_.archivesBlocked;
  return s;
}

// Switching off does not interrupt a request already under way: its outcome is still recorded, and
// sendLoop() stops at its next turn.
PublicationStatus PublishQueue::setEnabled(bool enabled) {
  q_.enabled = enabled;
  q_.preference = enabled ? "auto" : "manual-pause";
  q_.suspension.reset();
  failures_ = 0;
  // Must come before kick(), which returns at once while a retry delay is set.
  cancelRetry();
  say(enabled ? "Publication automatique activée." : "Publication en pause. Résultats conservés sur ce PC.");
  if (enabled) kick();
  return status();
}

void PublishQueue::onCloudLogin() {
  // Both tests matter: a manual pause keeps its preference, and a suspension for quota, rate limit
  // or refusal is not cured by a login, so those wait for setEnabled().
  if (q_.preference == "auto" && q_.suspension == "auth") {
    q_.suspension.reset();
    q_.enabled = true;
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
    stockByKey_.reserve(q_.stock.size() + rows.size());
    stockByMonth_.reserve(stockByMonth_.size() + rows.size());
  }
  for (const StockRow& row : rows) {
    std::string key = stockKey(row);
    if (stockByKey_.count(key)) continue;
    // Creates an empty list for a month not seen before. The reference survives other insertions
    // into the map, and it is last read before indexStock() adds to the same list.
    std::vector<std::size_t>& related = stockByMonth_[monthIndex(row)];
    const MonthValue value =
        compareMonth(row, related, [this](std::size_t at) -> const StockRow& { return q_.stock[at].row; });
    // A new key can still carry a value the month already has; such a row adds nothing.
    if (value == MonthValue::Same) continue;
    // A different value waits for review while another one may still be withdrawn (pending, not
    // in flight) or is itself under review; beside values already sent, the cloud decides.
    bool blocked = false;
    for (const std::size_t at : related) {
      const StockItem& other = q_.stock[at];
      if ((other.status == Status::Pending && !other.inFlight) || other.status == Status::Review)
        blocked = true;
    }
    StockItem item;
    item.key = std::move(key);
    item.row = row;
    // With 100 pending and 120 arriving, both go to review, so neither is sent. With 100 already
    // sent or in flight, 120 is queued as pending and the cloud's answer settles it. Rows in
    // flight are left alone because their acknowledgement will set their status.
    if (blocked) {
      item.status = Status::Review;
      item.error = LOCAL_CONFLICT;
      for (const std::size_t at : related) {
        StockItem& other = q_.stock[at];
        if (other.status == Status::Pending && !other.inFlight) {
          other.status = Status::Review;
          other.error = LOCAL_CONFLICT;
        }
      }
    }
    q_.stock.push_back(std::move(item));
    indexStock(q_.stock.size() - 1);
    ++added;
  }
  return added;
}

// Queues and saves without starting to send; like addArchive() and addRun(), it leaves kick() to
// the caller.
std::size_t PublishQueue::addStock(const std::vector<StockRow>& rows) {
  const std::size_t added = addStockRows(rows);
  if (added > 0) save();
  return added;
}

int PublishQueue::markOne(const Route& route, const Step& step, const Row& result) {
  if (!publishesFifo(route)) return 0;
  const std::string key = route.id + "|" + step.id + "|" + result.id;
  const auto found = unverifiedByKey_.find(key);
  const std::string verification = result.verification.value_or("");
  // A row belongs in the register while it is Ok without a certified total. Once either stops
  // being true, its entry is withdrawn, so a later certified reading clears an earlier mark.
  if (result.status != RowStatus::Ok || certifiedTotal(verification)) {
    if (found == unverifiedByKey_.end()) return 0;
    q_.unverified.erase(q_.unverified.begin() + static_cast<std::ptrdiff_t>(found->second));
    // The erase moves each later entry down by one: removing position 1 of three turns position 2
    // into 1. The stored positions would then be wrong, hence the full rebuild.
    unverifiedByKey_.clear();
    for (std::size_t i = 0; i < q_.unverified.size(); ++i) unverifiedByKey_.emplace(q_.unverified[i].first, i);
    return 1;
  }
  // An entry already there keeps its first reason, even if the verification text has changed
  // since.
  if (found != unverifiedByKey_.end()) return 0;
  Json entry = Json::object();
  entry["store"] = result.name.empty() ? result.id : result.name;
  entry["month"] = step.month;
  entry["reason"] =
      "Total non certifié : " + cut(verification.empty() ? "absence de vérification" : verification, 70);
  unverifiedByKey_.emplace(key, q_.unverified.size());
  q_.unverified.emplace_back(key, std::move(entry));
  return 2;
}

bool PublishQueue::markUnverified(const Route& route, const Step& step, const Row& result) {
  // A withdrawal gives 1 and is saved too, but only an addition, 2, makes the result true.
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
  // Also turns away a step without results, for which none_of is true. The all_of below is true
  // for an empty list as well and could otherwise pass it as complete.
  if (std::none_of(results.begin(), results.end(), [](const Row& r) { return r.status == RowStatus::Ok; }))
    return false;
  const bool allFinal =
      std::all_of(results.begin(), results.end(), [](const Row& r) { return finalStatus(r.status); });
  // Rows that are all final are not enough: the step itself must have reached Done. A partial
  // archive may skip this test, and its metadata then says complete = false.
  const bool complete = allFinal && step->phase == StepPhase::Done;
  if (!partial && !complete) return false;

  auto csv = routes_.fileFor(route, step->id);
  // The month is written on demand and looked up again, as the lookup supplies the path and name
  // used below.
  if (!csv) {
    routes_.writeMonth(route, *step);
    csv = routes_.fileFor(route, step->id);
  }
  if (!csv) return false;
  std::string text;
  {
    // Binary mode keeps line endings as they are on disk, so the digest and the archived text
    // match the file byte for byte.
    std::ifstream in(csv->file, std::ios::binary);
    if (!in) throw UserError("Fichier CSV illisible : " + csv->name);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) throw UserError("Fichier CSV illisible : " + csv->name);
  }
  const std::string digest = platform::sha256Hex(text);
  // With the digest in the key, an unchanged CSV is queued once, while one rewritten with other
  // content becomes a new item.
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
  // A text of 524288 bytes is still queued; one byte more goes to review without its text. The key
  // is registered either way, so the same file is not examined as new again.
  if (text.size() > ARCHIVE_MAX_BYTES) {
    item.status = Status::Review;
    item.error = TOO_LARGE;
  } else {
    item.csv = std::move(text);
  }
  // Indexed before the push: size() is the position the item is about to take, and item.key is
  // empty once the item has been moved.
  archiveByKey_.emplace(item.key, q_.archives.size());
  q_.archives.push_back(std::move(item));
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
  // The flag does not hold back the rows from fifoRows() above. It skips the unverified register,
  // and the archives too unless includeLocalOnly is set.
  const bool localOnly = route.localOnly.value_or(false);
  if (!localOnly) {
    for (const Step& step : route.steps) {
      // markOne() stands on the left of the || on purpose: the other way round, it would no longer
      // be called once changed is true.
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
  // A result that is not Ok queues nothing and leaves the register as it is; a null result means
  // the month is finished and its CSV can be offered.
  if (result) {
    if (result->status == RowStatus::Ok) {
      std::vector<StockRow> rows;
      if (auto row = fifoRow(route, step, *result, parisMonth())) rows.push_back(std::move(*row));
      // Two separate variables, so that markOne() runs whether or not a row was added, and one
      // save covers both.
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
  if (busy_ || retryDelay_ || !q_.enabled || !cloud_.status().connected) return;
  // Set before the coroutine is spawned, so a second kick() arriving before it first runs does not
  // start another loop.
  busy_ = true;
  std::weak_ptr<bool> alive = alive_;
  // Runs however the loop ends. Failed requests are caught inside sendLoop(), so an exception here
  // comes from the queue's own work, such as a save that threw. Clearing inFlight lets the
  // remaining pending rows be picked up by a later kick().
  asio::co_spawn(executor_, sendLoop(), [this, alive](std::exception_ptr failure) {
    if (alive.expired()) return;
    busy_ = false;
    if (!failure) return;
    for (StockItem& item : q_.stock) item.inFlight = false;
    const std::string notice = cut("Publication locale : " + failureText(failure), MESSAGE_MAX);
    logging::warning(logging::Area::Publication, notice);
    if (notify_) notify_(notice);
    if (stopped_) stopped_("locale", notice);
  });
}

asio::awaitable<void> PublishQueue::sendLoop() {
  while (q_.enabled && cloud_.status().connected) {
    // Moves forward only, which holds because no item returns to Pending once it is Sent or in
    // Review. Code that made an item pending again would have to move this start back.
    while (firstPendingStock_ < q_.stock.size() &&
           (q_.stock[firstPendingStock_].odd || q_.stock[firstPendingStock_].status != Status::Pending)) {
      ++firstPendingStock_;
    }
    // Positions rather than references: additions made during the await can reallocate q_.stock,
    // but they do not shift what is already in it.
    std::vector<std::size_t> batch;
    for (std::size_t i = firstPendingStock_; i < q_.stock.size() && batch.size() < BATCH; ++i) {
      const StockItem& item = q_.stock[i];
      if (!item.odd && item.status == Status::Pending && !item.inFlight) batch.push_back(i);
    }
    if (!batch.empty()) {
      std::vector<StockRow> rows;
      rows.reserve(batch.size());
      for (const std::size_t i : batch) {
        q_.stock[i].inFlight = true;
        rows.push_back(q_.stock[i].row);
      }
      FifoAck ack;
      std::exception_ptr failure;
      try {
        ack = co_await publishFIFO(cloud_, std::move(rows));
      } catch (...) {
        // Kept for after the catch, so that inFlight is cleared on success and failure alike
        // before the outcome is handled.
        failure = std::current_exception();
      }
      for (const std::size_t i : batch) q_.stock[i].inFlight = false;
      if (failure) {
        failed(failure);
        co_return;
      }
      const std::unordered_set<std::string> conflicts(ack.conflicts.begin(), ack.conflicts.end());
      const std::unordered_set<std::string> unknown(ack.unknown.begin(), ack.unknown.end());
      for (const std::size_t i : batch) {
        StockItem& item = q_.stock[i];
        // The two lists use different keys. A conflict names a store and month and covers each row
        // of the batch with that pair, whatever its basis; an unknown store is matched by its id
        // alone and covers all its months.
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
      // Back to the top rather than on to archives, so stock rows queued during the request go
      // first.
      continue;
    }

    if (q_.archivesBlocked) break;
    while (
        firstPendingArchive_ < q_.archives.size() &&
        (q_.archives[firstPendingArchive_].odd || q_.archives[firstPendingArchive_].status != Status::Pending)) {
      ++firstPendingArchive_;
    }
    if (firstPendingArchive_ == q_.archives.size()) break;
    const std::size_t at = firstPendingArchive_;
    // A copy, so the queued item keeps its metadata and text for another try if the request fails.
    Json record = q_.archives[at].meta;
    record["csv_text"] = q_.archives[at].csv.value_or("");
    std::exception_ptr failure;
    try {
      co_await publishArchive(cloud_, std::move(record));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      q_.archives[at].status = Status::Sent;
      // The text is dropped once archived, which keeps the queue file small; the key stays, so the
      // same CSV is not queued again.
      q_.archives[at].csv.reset();
      failures_ = 0;
      say("CSV archivé · " + std::to_string(status().archivePending) + " en attente");
      continue;
    }
    if (failureText(failure).find(ARCHIVE_CAP) != std::string::npos) {
      q_.archivesBlocked = true;
      say("Plafond des archives atteint : CSV conservés sur le PC.");
      // The archive stays pending. Going round once more sends stock that arrived meanwhile, then
      // the archivesBlocked test ends the loop.
      continue;
    }
    failed(failure);
    co_return;
  }
}

void PublishQueue::failed(const std::exception_ptr& failure) {
  // Counts failures in a row of whatever kind, as a successful request or a reset by setEnabled()
  // or onCloudLogin() puts it back to 0. It is raised first, so the first failure gives the delay
  // calculation 1.
  ++failures_;
  // Switched off by the user while the request was under way: that choice stands as made.
  if (!q_.enabled) return;
  const std::string text = failureText(failure);
  const PublishFailure kind = classifyPublishFailure(text);
  std::optional<std::string> suspension;
  if (kind == PublishFailure::Quota) suspension = "quota";
  if (kind == PublishFailure::Auth) suspension = "auth";
  // The first two failures are only delayed. Two network failures followed by a rate limit also
  // reach 3 and suspend.
  if (kind == PublishFailure::RateLimit && failures_ >= 3) suspension = "rate-limit";
  if (kind == PublishFailure::Refusal) suspension = "refus";
  if (suspension) {
    // The preference is left alone: "auto" beside a suspension is what lets onCloudLogin() tell
    // this stop from a manual pause.
    q_.enabled = false;
    q_.suspension = std::move(suspension);
    say("Publication suspendue : " + text + " · données locales conservées.");
    if (stopped_) stopped_(*q_.suspension, q_.message);
    return;
  }
  // Armed before say(), so the retry stands even if saving the message throws.
  retryLater(publishRetryDelay(kind, failures_, options_.baseDelay, options_.longDelay));
  say("Envoi différé, nouvel essai automatique : " + text);
}

void PublishQueue::retryLater(std::chrono::milliseconds delay) {
  const std::uint64_t generation = ++timerGeneration_;
  retryDelay_ = delay;
  timer_.expires_after(delay);
  std::weak_ptr<bool> alive = alive_;
  // The error code is ignored because the generation decides. A handler already queued when the
  // timer is cancelled can still run without an error: armed as 4 and cancelled to 5, it sees the
  // mismatch and returns.
  timer_.async_wait([this, alive, generation](const boost::system::error_code&) {
    if (alive.expired() || generation != timerGeneration_) return;
    // Cleared first, as kick() would otherwise take the retry for still pending and do nothing.
    retryDelay_.reset();
    kick();
  });
}

void PublishQueue::cancelRetry() {
  // Makes any outstanding handler stale, including one that timer_.cancel() comes too late to
  // stop.
  ++timerGeneration_;
  retryDelay_.reset();
  timer_.cancel();
}

}  // namespace tolvenar
