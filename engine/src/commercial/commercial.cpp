/*
 * Holds the state behind the annual collection: loads it at construction, writes it in save(),
 * shows it in status() and checks years and links for the other methods. Links, cached reports and
 * the plan go to the state file, always together; the note, the preview and the page snapshot live
 * in memory only. Without a snapshot, no year and no link passes its check. Work that suspends
 * sets active_ and keeps a weak copy of alive_, to learn on resuming whether the object still
 * exists.
 */
#include "commercial/commercial.hpp"

#include <algorithm>

#include "routes/route-store.hpp"
#include "util/errors.hpp"
#include "util/json-file.hpp"
#include "util/log.hpp"

namespace tolvenar {

namespace asio = boost::asio;

namespace {

constexpr const char* NO_YEAR = "Année non disponible.";

}  // namespace

Commercial::Commercial(SupabaseClient& cloudClient, AnnualSource& source, const RouteStore& routes,
                       asio::any_io_executor executor, CommercialOptions options)
    : cloud(cloudClient),
      source_(source),
      routes_(routes),
      executor_(std::move(executor)),
      options_(std::move(options)),
      alive_(std::make_shared<bool>(true)) {
  const Json state = readJson(options_.stateFile, Json());
  std::error_code ec;
  // An absent file gives no object either, hence the test that it exists: only a file that is
  // there but holds no usable state is moved.
  if (!state.is_object() && std::filesystem::exists(options_.stateFile, ec)) {
    // Kept aside rather than written over: its links and reports may still be read by hand.
    std::filesystem::path aside = options_.stateFile;
    aside.replace_filename("commercial-v33.illisible-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                            now().time_since_epoch()).count()) + ".json");
    // With an error code, a failed rename does not throw: it is logged and the engine starts with
    // an empty state.
    std::filesystem::rename(options_.stateFile, aside, ec);
    if (ec) logging::warning(logging::Area::Commercial, "État commercial illisible non déplacé : " + ec.message());
  }
  CollectionState stored = collectionStateFromJson(state);
  mapping_ = std::move(stored.mapping);
  cache_ = std::move(stored.cache);
  plan_ = std::move(stored.plan);
  // A collection does not outlive its process, so either phase found at startup is a leftover.
  // "interrupted" tells that it can be resumed.
  if (plan_ && (plan_->phase == "running" || plan_->phase == "waiting")) {
    plan_->phase = "interrupted";
    try {
      save();
    } catch (const std::exception& e) {
      logging::warning(logging::Area::Commercial, std::string("État commercial non enregistré : ") + e.what());
    }
  }
}

Commercial::~Commercial() = default;

// Every reading of the time goes through here, so a clock given in the options governs the current
// month and the age of reports alike.
std::chrono::system_clock::time_point Commercial::now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

std::string Commercial::parisNow() const { return parisMonth(now()); }

void Commercial::save() { atomicJson(options_.stateFile, stateJson(mapping_, cache_, plan_)); }

Json Commercial::status() const {
  Json out = Json::object();
  out["cloud"] = toJson(cloud.status());
  out["active"] = active_;
  out["note"] = note_;
  out["plan"] = plan_ ? toJson(*plan_) : Json(nullptr);
  out["cacheCount"] = cache_.size();
  out["preview"] = preview_ ? toJson(*preview_) : Json(nullptr);
  out["detected"] = meta_.has_value();
  return out;
}

std::vector<FormOption> Commercial::usableOptions() const { return meta_ ? linkableOptions(*meta_) : std::vector<FormOption>{}; }

void Commercial::checkYear(const std::string& year) const {
  // The form comes first, as std::stoi would throw on other text. With four digits, text order is
  // number order: in 2025, "2023" is too early and "2026" too late.
  if (!fourDigits(year) || std::stoi(year) < FIRST_YEAR || year > parisNow().substr(0, 4)) throw UserError(NO_YEAR);
  const bool offered = meta_ && meta_->year &&
                       std::any_of(meta_->year->options.begin(), meta_->year->options.end(),
                                   [&year](const FormOption& option) { return option.text == year; });
  // The page's own year list must also offer it, so a year within the range can still be refused.
  if (!offered) throw UserError(NO_YEAR);
}

// A link counts only if it is kept, its store is in the directory and the page still offers its
// option. Label and name come from the page and the directory, not from the saved link, so a
// rename shows when a cached report is compared.
Commercial::Current Commercial::currentMapping(const std::string& id) const {
  const auto kept = mapping_.find(id);
  const auto store = std::find_if(directory_.begin(), directory_.end(), [&id](const CloudStore& s) { return s.id == id; });
  const std::vector<FormOption> options = usableOptions();
  // With no link kept, the search is skipped: `kept` is then the end iterator and must not be
  // read.
  const auto option = kept == mapping_.end()
                          ? options.end()
                          : std::find_if(options.begin(), options.end(),
                                         [&kept](const FormOption& o) { return o.value == kept->second.value; });
  if (kept == mapping_.end() || store == directory_.end() || option == options.end()) {
    throw UserError("Correspondance non confirmée : " + id + " — vérifie-la dans Magasins & groupes.");
  }
  return Current{option->value, option->text, store->name};
}

asio::awaitable<Json> Commercial::syncFIFO() {
  active_ = true;
  const std::weak_ptr<bool> alive = alive_;
  std::optional<FifoAck> ack;
  std::exception_ptr failure;
  try {
    // Inside the try, so that a failure to load the routes clears active_ too.
    std::vector<Route> routes = routes_.loadAll();
    ack = co_await tolvenar::syncFIFO(cloud, std::move(routes));
  } catch (...) {
    failure = std::current_exception();
  }
  // Before active_ is written: once the object is gone, its members must not be touched.
  if (alive.expired()) co_return Json();
  active_ = false;
  if (failure) std::rethrow_exception(failure);
  co_return toJson(*ack);
}

}  // namespace tolvenar
