/*
 * Links network stores to the points of sale of an annual report page, then collects one report
 * per store and year and sends its rows to the cloud. detect() fills the page, directory and link
 * state that saveMappings(), test() and start() rely on, so it comes first after a launch. start()
 * builds or resumes a plan and spawns collect(), which runs collectItems() and turns its outcome
 * into a phase and a note. Links, cached reports and the plan share one state file, written whole
 * by save(). Coroutines keep a weak copy of alive_ to notice after a suspension that the service
 * is gone.
 */
#include "service/commercial-service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cctype>
#include <set>

#include "browser/cdp.hpp"
#include "commercial/commercial-core.hpp"
#include "hiboutik/hiboutik.hpp"
#include "report/inventory-busy.hpp"
#include "routes/route-store.hpp"
#include "util/errors.hpp"
#include "util/json-file.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/file-failure.hpp"

namespace tolvenar {

namespace asio = boost::asio;

namespace {

constexpr const char* NOT_CONNECTED_PAGE = "Ouvre et analyse la synthèse annuelle.";
constexpr const char* NO_YEAR = "Année non disponible.";
constexpr const char* REGISTRY_DOWN = "Référentiel réseau indisponible : vérifie Supabase.";
constexpr const char* ALREADY_STORED = "Déjà enregistré, aucun calcul.";
constexpr const char* BUSY_NOTE = "Hiboutik occupé · nouvelle tentative dans 45 s";
// Lower bound shared by checkYear() and the year list built in detect(), so that the page is not
// offered a year the checks would refuse.
constexpr int FIRST_YEAR = 2024;

// Lenient reader: a missing field or one that is no array gives an empty list, and elements
// without scalar text are dropped. Callers that must tell a missing list from an empty one check
// that themselves.
std::vector<std::string> texts(const Json& json, const char* field) {
  std::vector<std::string> out;
  if (!json.is_object()) return out;
  const auto it = json.find(field);
  if (it == json.end() || !it->is_array()) return out;
  for (const Json& value : *it) {
    if (auto t = scalarText(value)) out.push_back(*t);
  }
  return out;
}

// Rejects placeholders and totals, which stand for no single point of sale. The whole text is
// compared, without regard to ASCII case: "Tous" is rejected, "Global Nord" is kept.
bool usable(const FormOption& option) {
  if (option.value.empty()) return false;
  const std::string lowered = lowerAscii(option.text);
  return lowered != "tous" && lowered != "all" && lowered != "global";
}

// Has to pass before std::stoi is called on a year: it rules out text that would throw, and with
// equal lengths a plain string comparison also orders years correctly.
bool fourDigits(const std::string& year) {
  return year.size() == 4 && std::all_of(year.begin(), year.end(), [](char c) { return c >= '0' && c <= '9'; });
}

SaleRow saleRowFromJson(const Json& row) {
  SaleRow sale;
  sale.storeId = memberText(row, "store_id");
  sale.month = memberText(row, "month");
  sale.caCents = memberInteger(row, "ca_cents");
  sale.ttcCents = memberInteger(row, "ttc_cents");
  sale.costCents = memberInteger(row, "cost_cents");
  sale.marginCents = memberInteger(row, "margin_cents");
  sale.transactions = memberInteger(row, "transactions");
  sale.products = memberInteger(row, "products");
  sale.partial = memberFlag(row, "partial");
  sale.source = memberText(row, "source");
  return sale;
}

// The months of a year the collection expects: all twelve, or up to the current one.
std::vector<std::string> expectedMonths(const std::string& year, const std::string& now) {
  std::vector<std::string> months;
  for (int m = 1; m <= 12; ++m) {
    // The zero padding makes text order equal date order. With now at 2025-03, the year 2025
    // yields 01 to 03 and stops at 2025-04; 2024 yields twelve months and 2026 none.
    const std::string month = year + "-" + (m < 10 ? "0" : "") + std::to_string(m);
    if (month > now) break;
    months.push_back(month);
  }
  return months;
}

Json toJson(const PlanItem& item) {
  return Json{{"id", item.id}, {"year", item.year}, {"status", item.status}, {"note", item.note}};
}

Json toJson(const CommercialPlan& plan) {
  Json items = Json::array();
  for (const PlanItem& item : plan.items) items.push_back(toJson(item));
  return Json{{"phase", plan.phase}, {"createdAt", plan.createdAt}, {"items", std::move(items)}};
}

// Without an items array there is no plan at all, while a bad entry inside the array costs just
// that entry.
std::optional<CommercialPlan> planFromJson(const Json& json) {
  if (!json.is_object() || !json.contains("items") || !json["items"].is_array()) return std::nullopt;
  CommercialPlan plan;
  plan.phase = memberText(json, "phase");
  plan.createdAt = memberText(json, "createdAt");
  for (const Json& entry : json["items"]) {
    if (!entry.is_object()) continue;
    PlanItem item;
    item.id = memberText(entry, "id");
    item.year = memberText(entry, "year");
    item.status = memberText(entry, "status");
    item.note = memberText(entry, "note");
    // A damaged entry is no pair to collect.
    if (item.id.empty() || !fourDigits(item.year)) continue;
    plan.items.push_back(std::move(item));
  }
  return plan;
}

// Holds a flag of the service for the length of a command; a service gone meanwhile is left alone.
class Holding {
 public:
  Holding(bool& flag, std::weak_ptr<bool> alive) : flag_(flag), alive_(std::move(alive)) { flag_ = true; }
  // flag_ refers to a member of the service, so it may be written only while the token shows that
  // the service still exists. Being a destructor, this also runs when the command throws.
  ~Holding() {
    if (!alive_.expired()) flag_ = false;
  }
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;

 private:
  bool& flag_;
  std::weak_ptr<bool> alive_;
};

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

Json toJson(const CommercialReport& report) {
  Json out = toJson(report.result);
  // Dropping the key keeps the difference between no list of missing months and an empty one
  // across a save and reload; collectItems() works the months out itself in the first case.
  if (!report.hasMissing) out.erase("missing");
  out["id"] = report.id;
  out["year"] = report.year;
  out["saleName"] = report.saleName;
  out["stockName"] = report.stockName;
  out["obtainedAt"] = report.obtainedAt;
  return out;
}

// A report without a rows array is refused, and the constructor then leaves it out of the cache,
// so that pair is read afresh.
std::optional<CommercialReport> commercialReportFromJson(const Json& json) {
  if (!json.is_object() || !json.contains("rows") || !json["rows"].is_array()) return std::nullopt;
  CommercialReport report;
  for (const Json& row : json["rows"]) {
    if (row.is_object()) report.result.rows.push_back(saleRowFromJson(row));
  }
  report.result.skipped = texts(json, "skipped");
  report.hasMissing = json.contains("missing") && json["missing"].is_array();
  report.result.missing = texts(json, "missing");
  // Compared with the boolean true, so a missing field or a value of another type counts as false.
  report.result.noTable = json.value("noTable", Json(false)) == true;
  report.id = memberText(json, "id");
  report.year = memberText(json, "year");
  report.saleName = memberText(json, "saleName");
  report.stockName = memberText(json, "stockName");
  report.obtainedAt = memberText(json, "obtainedAt");
  return report;
}

// --- Hiboutik ---------------------------------------------------------------------------------

asio::awaitable<std::vector<std::shared_ptr<cdp::Tab>>> HiboutikAnnualSource::pages() {
  // Stays empty when the lookup raises a UserError; detect() gives an empty list its own message.
  // Other exceptions pass through to the caller.
  std::vector<std::shared_ptr<cdp::Tab>> tabs;
  try {
    tabs = co_await hiboutik_.commercialPages();
  } catch (const UserError&) {
    // No controlled Chrome: no Hiboutik tab either.
  }
  co_return tabs;
}

asio::awaitable<AnnualSnapshot> HiboutikAnnualSource::read(std::shared_ptr<cdp::Tab> tab) {
  co_return co_await snapshot(*tab);
}

// A null tab counts as closed, which lets readReport() refuse after detect() or a failed
// saveMappings() has reset tab_.
bool HiboutikAnnualSource::closed(const std::shared_ptr<cdp::Tab>& tab) const { return !tab || tab->closed(); }

asio::awaitable<AnnualResult> HiboutikAnnualSource::report(std::shared_ptr<cdp::Tab> tab, std::string saleId,
                                                           int year, std::string id, std::string month) {
  AnnualRunOptions options;
  options.now = std::move(month);
  co_return co_await runReport(std::move(tab), std::move(saleId), year, std::move(id), std::move(options));
}

// --- the service ------------------------------------------------------------------------------

Commercial::Commercial(SupabaseClient& cloudClient, AnnualSource& source, const RouteStore& routes,
                       asio::any_io_executor executor, CommercialOptions options)
    : cloud(cloudClient),
      source_(source),
      routes_(routes),
      executor_(std::move(executor)),
      options_(std::move(options)),
      alive_(std::make_shared<bool>(true)) {
  // A null default comes back when nothing usable was read, so a non-object together with an
  // existing file means an unreadable state, and a non-object alone a first start.
  const Json state = readJson(options_.stateFile, Json());
  std::error_code ec;
  if (!state.is_object() && std::filesystem::exists(options_.stateFile, ec)) {
    // Kept aside rather than written over: its links and reports may still be read by hand.
    std::filesystem::path aside = options_.stateFile;
    // The time in seconds goes into the name so that files set aside on different starts do not
    // replace one another.
    aside.replace_filename("commercial-v33.illisible-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                            now().time_since_epoch()).count()) + ".json");
    std::filesystem::rename(options_.stateFile, aside, ec);
    if (ec) logging::warning("commercial", "État commercial illisible non déplacé : " + ec.message());
  }
  if (state.is_object()) {
    // Sections are read independently: a missing or wrongly typed one is skipped and the others
    // are still loaded.
    if (const auto it = state.find("mapping"); it != state.end() && it->is_object()) {
      for (const auto& [id, entry] : it->items()) {
        const std::string value = memberText(entry, "value");
        // An empty value means "no link" in saveMappings(), so such an entry must not become one
        // here.
        if (value.empty()) continue;
        mapping_[id] = SaleMapping{value, memberText(entry, "text"), memberText(entry, "stockName")};
      }
    }
    if (const auto it = state.find("cache"); it != state.end() && it->is_object()) {
      for (const auto& [key, entry] : it->items()) {
        if (auto report = commercialReportFromJson(entry)) cache_[key] = std::move(*report);
      }
    }
    if (const auto it = state.find("plan"); it != state.end()) plan_ = planFromJson(*it);
  }
  // No collection survives a restart, so a saved phase of running or waiting would claim work that
  // nobody is doing. Item statuses are left alone; start() sets the unfinished ones back to
  // pending on a resume.
  if (plan_ && (plan_->phase == "running" || plan_->phase == "waiting")) {
    plan_->phase = "interrupted";
    // A failed write must not prevent the service from being built: the phase is already corrected
    // in memory and a later save() writes it.
    try {
      save();
    } catch (const std::exception& e) {
      logging::warning("commercial", std::string("État commercial non enregistré : ") + e.what());
    }
  }
}

Commercial::~Commercial() = default;

// Single source of time for months, timestamps and cache ages, so a clock given in the options
// governs them together.
std::chrono::system_clock::time_point Commercial::now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

std::string Commercial::parisNow() const { return parisMonth(now()); }

// Writes the entire state each time. The detected page, directory, central links and preview are
// left out, so after a restart currentMapping() refuses until detect() has run again.
void Commercial::save() {
  Json mapping = Json::object();
  for (const auto& [id, link] : mapping_) {
    mapping[id] = Json{{"value", link.value}, {"text", link.text}, {"stockName", link.stockName}};
  }
  Json cache = Json::object();
  for (const auto& [key, report] : cache_) cache[key] = toJson(report);
  Json state = Json::object();
  state["mapping"] = std::move(mapping);
  state["cache"] = std::move(cache);
  state["plan"] = plan_ ? toJson(*plan_) : Json(nullptr);
  atomicJson(options_.stateFile, state);
}

Json Commercial::status() const {
  Json out = Json::object();
  out["cloud"] = toJson(cloud.status());
  // Raised by test(), by a collection and by syncFIFO() alike; the plan's phase tells a collection
  // from the others.
  out["active"] = active_;
  out["note"] = note_;
  out["plan"] = plan_ ? toJson(*plan_) : Json(nullptr);
  out["cacheCount"] = cache_.size();
  out["preview"] = preview_ ? toJson(*preview_) : Json(nullptr);
  out["detected"] = meta_.has_value();
  return out;
}

// Empty before a detection or when the page has no store field, so a link cannot be confirmed in
// either case.
std::vector<FormOption> Commercial::usableOptions() const {
  std::vector<FormOption> out;
  if (meta_ && meta_->store) {
    for (const FormOption& option : meta_->store->options) {
      if (usable(option)) out.push_back(option);
    }
  }
  return out;
}

void Commercial::checkYear(const std::string& year) const {
  // The order matters: the digit check shields std::stoi, and makes the text comparison with the
  // current Paris year valid. In 2025, "2023" and "2026" both fail here, while "2025" goes on to
  // the page's own list.
  if (!fourDigits(year) || std::stoi(year) < FIRST_YEAR || year > parisNow().substr(0, 4)) throw UserError(NO_YEAR);
  // The year must also be offered by the detected page, matched on the text shown and not on the
  // option's value. Without a detection no year passes.
  const bool offered = meta_ && meta_->year &&
                       std::any_of(meta_->year->options.begin(), meta_->year->options.end(),
                                   [&year](const FormOption& option) { return option.text == year; });
  if (!offered) throw UserError(NO_YEAR);
}

// --- detection --------------------------------------------------------------------------------

asio::awaitable<Json> Commercial::detect() {
  // Keeps linking_ raised over all the suspensions below and lowers it on return or on error. The
  // method reads the tabs, settles on one page, merges central and local links, and publishes the
  // result at the end.
  const Holding linking(linking_, alive_);
  // 1.
  tab_.reset();
  // Dropped before any reading, so that a failed detection leaves no old page which readReport()
  // could still use. mapping_ and directory_ keep their earlier content until the new ones are
  // complete.
  meta_.reset();
  preview_.reset();

  // 2. Every Hiboutik tab read; the annual ones are the candidates.
  const std::vector<std::shared_ptr<cdp::Tab>> tabs = co_await source_.pages();
  // One entry per tab, holding either the snapshot or the failure, so that the reason given
  // further down can be picked from the tabs that were read.
  struct Reading {
    std::optional<AnnualSnapshot> snap;
    std::string failure;
  };
  std::vector<Reading> readings;
  std::vector<std::pair<std::shared_ptr<cdp::Tab>, AnnualSnapshot>> candidates;
  for (const auto& tab : tabs) {
    Reading reading;
    // A tab that cannot be read is logged and passed over; it must not hide a good annual page in
    // another tab.
    try {
      reading.snap = co_await source_.read(tab);
    } catch (const std::exception& e) {
      reading.failure = std::string(utf16Prefix(e.what(), 180));
      logging::warning("commercial", "Lecture d’onglet impossible : " + reading.failure);
    }
    if (reading.snap && ready(*reading.snap)) candidates.emplace_back(tab, *reading.snap);
    readings.push_back(std::move(reading));
  }

  // 3.
  if (candidates.size() > 1) {
    // Two ready pages give no ground for choosing one, and reading the wrong one would link or
    // collect the wrong figures, so the user has to leave a single one open.
    throw UserError("Plusieurs pages Annuelle détectées (" + std::to_string(candidates.size()) +
                    "). Ferme les onglets supplémentaires.");
  }
  if (candidates.empty()) {
    if (tabs.empty()) throw UserError("Aucune page Hiboutik dans le navigateur piloté. Clique Ouvrir Hiboutik.");
    std::string reason = "lecture du navigateur impossible. Recharge la page.";
    // Picks the most telling explanation: first a tab that shows the annual heading but is not
    // ready, then the first tab that could be read, and otherwise the general text above. With one
    // unrelated tab and one annual tab lacking a filter, the annual one is explained.
    const auto titled = std::find_if(readings.begin(), readings.end(),
                                     [](const Reading& r) { return r.snap && r.snap->annualHeading; });
    const auto read = std::find_if(readings.begin(), readings.end(), [](const Reading& r) { return r.snap.has_value(); });
    if (titled != readings.end()) {
      reason = explain(*titled->snap);
    } else if (read != readings.end()) {
      reason = explain(*read->snap);
    }
    throw UserError("Analyse annuelle impossible : " + reason + " — garde Synthèses > Annuelle ouverte.");
  }
  const auto [tab, snap] = candidates.front();

  // 4. The directory, and the report's points of sale recorded centrally.
  std::vector<CloudStore> stores = co_await readStores(cloud);
  std::vector<FormOption> options;
  std::vector<SaleOption> locations;
  if (snap.store) {
    for (const FormOption& option : snap.store->options) {
      if (!usable(option)) continue;
      // options and locations are filled side by side from the same filtered entries, so what is
      // recorded centrally is exactly what the user can choose.
      options.push_back(option);
      locations.push_back({option.value, option.text});
    }
  }
  co_await recordLocations(cloud, std::move(locations));

  // 5. Central mappings and network groups, read together.
  auto [order, mappingsFailure, mappings, groupsFailure, groups] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor_, readCaMappings(cloud), asio::deferred),
                                                       asio::co_spawn(executor_, readCaGroups(cloud), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // wait_for_all has let both reads end by now, so throwing abandons neither. If both failed, the
  // mappings' error is the one reported.
  if (mappingsFailure) std::rethrow_exception(mappingsFailure);
  if (groupsFailure) std::rethrow_exception(groupsFailure);
  if (!mappings.is_array() || !groups.is_array()) throw UserError(REGISTRY_DOWN);
  std::map<std::string, SaleMapping> central;
  for (const Json& row : mappings) {
    const std::string id = memberText(row, "store_id");
    // The stock name stays empty because this table carries none; the merge below takes it from
    // the directory.
    if (!id.empty()) central[id] = SaleMapping{memberText(row, "sale_value"), memberText(row, "sale_text"), ""};
  }

  // 6. A central link wins; a link of this PC whose option is still offered as it was goes up.
  std::map<std::string, SaleMapping> merged;
  // The option is optional to share its type with the list in saveMappings(), where an empty one
  // stands for a removal. Here each entry has a value.
  std::vector<std::pair<std::string, std::optional<SaleOption>>> takeovers;
  std::set<std::string> taken;  // points of sale already linked centrally or taken over
  // Seeded from all central rows, including those of stores outside the directory, so that a local
  // link cannot claim a point of sale that another store holds centrally.
  for (const auto& [id, link] : central) taken.insert(link.value);
  for (const CloudStore& store : stores) {
    if (const auto it = central.find(store.id); it != central.end()) {
      merged[store.id] = SaleMapping{it->second.value, it->second.text, store.name};
      continue;
    }
    const auto kept = mapping_.find(store.id);
    // With no link on either side the store stays unlinked. Because merged is built from the
    // directory, a local link whose store has left it disappears here.
    if (kept == mapping_.end()) continue;
    // Value and text must both agree. If this PC holds "7" as "Lyon" and the page now lists "7" as
    // "Nice", the value has changed meaning and the link is not carried over.
    const bool offered = std::any_of(options.begin(), options.end(), [&kept](const FormOption& option) {
      return option.value == kept->second.value && option.text == kept->second.text;
    });
    // insert() reports false when the value is already taken, so of two local links to one point
    // of sale the first in directory order wins. The offered test comes first so that a stale link
    // does not reserve its value.
    if (!offered || !taken.insert(kept->second.value).second) continue;
    merged[store.id] = SaleMapping{kept->second.value, kept->second.text, store.name};
    takeovers.emplace_back(store.id, SaleOption{kept->second.value, kept->second.text});
  }
  if (!takeovers.empty()) {
    const auto sent = takeovers;
    // Sent before local state changes: if it throws, mapping_ and the state file are as they were,
    // and meta_ is still empty.
    co_await saveCaMappings(cloud, sent);
    for (const auto& [id, option] : takeovers) central[id] = SaleMapping{option->value, option->text, ""};
  }

  // 7.
  mapping_ = std::move(merged);
  save();
  central_.clear();
  // Remembers the central values as seen at this moment. saveMappings() compares them with a new
  // reading to notice changes made elsewhere.
  for (const auto& [id, link] : central) central_[id] = link.value;
  directory_ = stores;
  // Set after save(), so a write that fails leaves the service without a detected page instead of
  // half detected.
  tab_ = tab;
  meta_ = snap;

  Json storeList = Json::array();
  for (const CloudStore& store : stores) storeList.push_back(toJson(store));
  Json optionList = Json::array();
  for (const FormOption& option : options) optionList.push_back(Json{{"value", option.value}, {"text", option.text}});
  Json suggested = suggestMappings(storeList, optionList);
  for (Json& record : suggested) {
    const auto it = mapping_.find(memberText(record, "id"));
    // Null tells the page that a store has a suggestion at most, and no link in force.
    record["saved"] = it == mapping_.end() ? Json(nullptr)
                                           : Json{{"value", it->second.value},
                                                  {"text", it->second.text},
                                                  {"stockName", it->second.stockName}};
  }

  std::vector<std::string> storeIds;
  for (const CloudStore& store : stores) storeIds.push_back(store.id);
  Json groupList = Json::array();
  for (StoreGroup& group : storeGroups(storeIds, SharedRegistry{stores, networkGroups(groups)})) {
    groupList.push_back(Json{{"id", std::move(group.id)}, {"name", std::move(group.name)}, {"storeIds", std::move(group.storeIds)}});
  }

  Json years = Json::array();
  const std::string thisYear = parisNow().substr(0, 4);
  if (snap.year) {
    std::set<std::string> seen;
    for (const FormOption& option : snap.year->options) {
      // Applies the same bounds as checkYear(), so the years offered are ones it accepts. In 2025,
      // options "Tous", "2023", "2024", "2024", "2025" give "2024" and "2025", in page order.
      if (fourDigits(option.text) && std::stoi(option.text) >= FIRST_YEAR && option.text <= thisYear &&
          seen.insert(option.text).second) {
        years.push_back(option.text);
      }
    }
  }

  Json reply = Json::object();
  reply["stores"] = std::move(suggested);
  reply["groups"] = std::move(groupList);
  reply["options"] = std::move(optionList);
  reply["years"] = std::move(years);
  reply["registry"] = "Supabase · magasins et correspondances partages";
  co_return reply;
}

// --- mappings ---------------------------------------------------------------------------------

asio::awaitable<Json> Commercial::saveMappings(Json input) {
  // Takes an object from store id to point of sale value. Stores it does not name keep their link,
  // and edits are made on a copy, so an error in a late entry leaves mapping_ as it was.
  const Holding linking(linking_, alive_);
  // 1.
  if (!meta_) throw UserError("Analyse la synthèse annuelle.");
  if (!input.is_object()) throw UserError("Correspondances invalides.");
  const std::vector<FormOption> options = usableOptions();

  // 2.
  std::map<std::string, SaleMapping> next = mapping_;
  // The changes to send to the cloud: an option sets a link, an empty one removes it. Entries that
  // change nothing are not listed, and with an empty list the cloud is not contacted.
  std::vector<std::pair<std::string, std::optional<SaleOption>>> planned;
  for (const auto& [id, entry] : input.items()) {
    const auto store = std::find_if(directory_.begin(), directory_.end(),
                                    [&id](const CloudStore& s) { return s.id == id; });
    if (store == directory_.end()) throw UserError("Magasin inconnu : " + id);
    // Null and empty text both ask for removal; a value without scalar text is an error, not a
    // removal.
    const std::optional<std::string> value = entry.is_null() ? std::optional<std::string>("") : scalarText(entry);
    if (!value) throw UserError("Point de vente invalide.");
    const auto kept = mapping_.find(id);
    if (value->empty()) {
      // A store that had no link needs no removal in the cloud, so clearing it twice sends nothing
      // the second time.
      if (kept != mapping_.end()) planned.emplace_back(id, std::nullopt);
      next.erase(id);
      continue;
    }
    // A link kept as it is, even when the report no longer lists its point of sale: the page
    // sends every store's link, and one stale link must not block every other.
    if (kept != mapping_.end() && kept->second.value == *value) continue;
    // A new value must be among the options of the detected page; the label is then taken from the
    // page and not from the caller.
    const auto option = std::find_if(options.begin(), options.end(),
                                     [&value](const FormOption& o) { return o.value == *value; });
    if (option == options.end()) throw UserError("Point de vente invalide.");
    next[id] = SaleMapping{option->value, option->text, store->name};
    if (kept == mapping_.end() || kept->second.value != option->value) {
      planned.emplace_back(id, SaleOption{option->value, option->text});
    }
  }

  // 3.
  std::set<std::string> values;
  // Checked on the finished result, not entry by entry. Swapping A:7 and B:9 into A:9 and B:7 in
  // one request therefore passes, while giving A the 9 of an untouched B fails.
  for (const auto& [id, link] : next) {
    if (!values.insert(link.value).second) {
      throw UserError("Un même point de vente ne peut pas être associé à deux stocks.");
    }
  }

  // 4. Nothing goes up over a central link someone else changed since the detection.
  if (!planned.empty()) {
    const Json now = co_await readCaMappings(cloud);
    if (!now.is_array()) throw UserError(REGISTRY_DOWN);
    std::map<std::string, std::string> current;
    for (const Json& row : now) current[memberText(row, "store_id")] = memberText(row, "sale_value");
    for (const auto& [id, option] : planned) {
      const auto before = central_.find(id);
      const auto after = current.find(id);
      // An absent link is compared as an empty optional: absent on both sides agrees, while "7" at
      // detection and no row now is a change. The loop goes through all planned stores before
      // anything is sent, so one conflict stops the whole request.
      const std::optional<std::string> was = before == central_.end() ? std::nullopt : std::optional(before->second);
      const std::optional<std::string> is = after == current.end() ? std::nullopt : std::optional(after->second);
      if (was != is) {
        throw UserError("La correspondance du magasin " + id +
                        " a changé dans le référentiel réseau. Réanalyse la page Annuelle avant de modifier.");
      }
    }
    const auto sent = planned;
    std::optional<std::string> failure;
    try {
      co_await saveCaMappings(cloud, sent);
    } catch (const std::exception& e) {
      failure = clean(e.what());
    }
    if (failure) {
      // Part of the changes may be in the network's table: what was read at detection no longer
      // tells what is there, so a new analysis comes first.
      tab_.reset();
      meta_.reset();
      throw UserError(*failure + " — réanalyse la page Annuelle avant d’enregistrer à nouveau.");
    }
    for (const auto& [id, option] : planned) {
      // Brings the remembered central values up to date, otherwise the next save would mistake
      // this one for someone else's change.
      if (option) {
        central_[id] = option->value;
      } else {
        central_.erase(id);
      }
    }
  }

  // 5.
  mapping_ = std::move(next);
  save();
  // The number of links now in force, not the number changed by this request.
  co_return Json{{"count", mapping_.size()}};
}

// Confirms a link against three sources: mapping_, the directory and the options of the detected
// page. It throws if one of them lacks it, so create() and start() also call it purely as a check.
// The label returned is the one the page shows, which may differ from the stored text.
Commercial::Current Commercial::currentMapping(const std::string& id) const {
  const auto kept = mapping_.find(id);
  const auto store = std::find_if(directory_.begin(), directory_.end(), [&id](const CloudStore& s) { return s.id == id; });
  const std::vector<FormOption> options = usableOptions();
  // A missing link is mapped to options.end(), which avoids dereferencing kept and lets the single
  // condition below cover the three cases.
  const auto option = kept == mapping_.end()
                          ? options.end()
                          : std::find_if(options.begin(), options.end(),
                                         [&kept](const FormOption& o) { return o.value == kept->second.value; });
  if (kept == mapping_.end() || store == directory_.end() || option == options.end()) {
    throw UserError("Correspondance non confirmée : " + id + " — vérifie-la dans Magasins & groupes.");
  }
  return Current{option->value, option->text, store->name};
}

// --- reports ----------------------------------------------------------------------------------

asio::awaitable<CommercialReport> Commercial::readReport(std::string id, std::string year) {
  // Reads one report afresh, without looking at the cache. year must already have passed the
  // four-digit check, done by checkYear() or planFromJson(), because it goes straight to
  // std::stoi.
  if (!meta_ || source_.closed(tab_)) throw UserError(NOT_CONNECTED_PAGE);
  const Current current = currentMapping(id);
  const std::string month = parisNow();
  AnnualResult result = co_await source_.report(tab_, current.value, std::stoi(year), id, month);
  CommercialReport report;
  report.result = std::move(result);
  report.id = id;
  report.year = year;
  report.saleName = current.label;
  report.stockName = current.stockName;
  // Stamped after the reading ends; cacheUsable() counts the thirty minutes from here.
  report.obtainedAt = isoTime(now());
  co_return report;
}

asio::awaitable<Json> Commercial::test(std::string id, std::string year) {
  // Dropped first, because create() reuses a preview as an obtained report and a failed test must
  // not leave the previous one in place.
  preview_.reset();
  if (!meta_) throw UserError(NOT_CONNECTED_PAGE);
  checkYear(year);
  // Raised after the checks above, which throw, so a refused test does not leave the service
  // marked as active.
  active_ = true;
  const std::weak_ptr<bool> alive = alive_;
  std::optional<CommercialReport> report;
  // The error is kept rather than let through, so that active_ can be lowered first, and only once
  // alive shows that the member still exists.
  std::exception_ptr failure;
  try {
    report = co_await readReport(id, year);
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return Json();
  active_ = false;
  if (failure) std::rethrow_exception(failure);
  // A report without rows proves nothing about the link, so it is not kept as a preview.
  if (report->result.rows.empty()) {
    throw UserError("Aucun mois exploitable pour ce test. Choisis un magasin et une année avec des ventes.");
  }
  preview_ = std::move(report);
  co_return toJson(*preview_);
}

// --- planning ---------------------------------------------------------------------------------

void Commercial::create(std::vector<std::string> ids, std::vector<std::string> years) {
  // Removes repeats and keeps the first occurrence in its place: A, B, A becomes A, B.
  const auto unique = [](std::vector<std::string>& list) {
    std::set<std::string> seen;
    list.erase(std::remove_if(list.begin(), list.end(), [&seen](const std::string& v) { return !seen.insert(v).second; }),
               list.end());
  };
  // Done before the size check, so repeated ids or years do not count towards MAX_ITEMS.
  unique(ids);
  unique(years);
  // Bounded before anything else: the product decides the plan's size.
  if (ids.empty() || years.empty() || ids.size() * years.size() > MAX_ITEMS) {
    throw UserError("Sélection vide ou trop grande.");
  }

  // 1.
  CommercialPlan plan;
  // Years form the outer loop: stores A and B with 2024 and 2025 are collected as A 2024, B 2024,
  // A 2025, B 2025. An unconfirmed link or year throws here, while the previous plan_ is still in
  // place.
  for (const std::string& year : years) {
    for (const std::string& id : ids) {
      currentMapping(id);
      checkYear(year);
      plan.items.push_back(PlanItem{id, year, "pending", ""});
    }
  }

  // 3. A test of one of the pairs, still with the same label and name, counts as obtained.
  if (preview_) {
    // The preview enters the cache under the id|year key that collectItems() looks up. It is still
    // put through cacheUsable() there, so an outdated test is read again.
    for (const PlanItem& item : plan.items) {
      if (item.id != preview_->id || item.year != preview_->year) continue;
      const Current current = currentMapping(item.id);
      if (current.label == preview_->saleName && current.stockName == preview_->stockName) {
        cache_[item.id + "|" + item.year] = *preview_;
      }
    }
  }

  // 4.
  plan.phase = "ready";
  plan.createdAt = isoTime(now());
  plan_ = std::move(plan);
  save();
}

// --- collection -------------------------------------------------------------------------------

void Commercial::start(bool resume, std::vector<std::string> ids, std::vector<std::string> years) {
  // A resume keeps the saved plan with its finished items; otherwise create() replaces it, or
  // throws and leaves it alone.
  if (!resume) create(std::move(ids), std::move(years));
  if (!plan_) throw UserError("Aucune route commerciale sauvegardée.");

  // 1. Every item still to collect has its link; the note says which one lacks it.
  try {
    // Finished items are exempt, since they are not read again and a link removed since then must
    // not block the rest.
    for (const PlanItem& item : plan_->items) {
      if (item.status != "done" && item.status != "absent") currentMapping(item.id);
    }
  } catch (const std::exception& e) {
    note_ = clean(userMessage(e));
    throw;
  }
  for (PlanItem& item : plan_->items) {
    // Puts back to pending what an interrupted run left running, and also items marked for review,
    // which a resume therefore collects again.
    if (item.status != "done" && item.status != "absent") item.status = "pending";
  }

  // 2. Active from here: nothing else may start before the collection runs.
  active_ = true;
  // A stop requested during an earlier run would otherwise end the new one before its first item.
  stop_ = false;
  plan_->phase = "running";
  try {
    // If this first write fails the collection is not spawned, so active_ has to be lowered here;
    // normally collect() does it.
    save();
  } catch (...) {
    active_ = false;
    throw;
  }
  const std::weak_ptr<bool> alive = alive_;
  // Runs detached from the caller, who gets control back while the collection goes on. collect()
  // handles the collection's errors itself, so this handler merely logs what still escapes, and it
  // captures the token instead of this.
  asio::co_spawn(executor_, collect(), [alive](std::exception_ptr failure) {
    if (failure && !alive.expired()) {
      logging::error("commercial", "Collecte : " + logging::describe(failure));
    }
  });
}

// Decides whether a stored report can replace a reading. A changed label or stock name, months
// skipped or missing, or figures that may have moved since all call for a new reading.
bool Commercial::cacheUsable(const CommercialReport& report, const Current& current, const std::string& month) const {
  if (report.saleName != current.label || report.stockName != current.stockName) return false;
  // Figures of the current year still move. With month at 2025-03, a 2025 report from February is
  // refused, as is one 31 minutes old; a 2024 report has no age limit.
  if (report.year == month.substr(0, 4)) {
    if (report.obtainedAt.substr(0, 7) != month) return false;
    const auto obtained = parseIsoTime(report.obtainedAt);
    if (!obtained || now() - *obtained > std::chrono::minutes(30)) return false;
  }
  if (!report.result.skipped.empty() || !report.result.missing.empty()) return false;
  return std::none_of(report.result.rows.begin(), report.result.rows.end(), [&month](const SaleRow& row) {
    // A partial row for a month now past was read before that month closed. A 2024 report taken in
    // December with a partial 2024-12 is thus refused from 2025-01 on, while a partial row for the
    // current month is expected.
    return row.partial && row.month.substr(0, 7) < month;
  });
}

// Waits in short steps instead of one long sleep, so a stop or the end of the service is noticed
// after at most one step.
asio::awaitable<void> Commercial::busyWait() {
  const std::weak_ptr<bool> alive = alive_;
  asio::steady_timer timer(executor_);
  for (int i = 0; i < options_.busySteps; ++i) {
    if (alive.expired() || stop_) co_return;
    timer.expires_after(options_.busyStep);
    // as_tuple returns a timer error as a value, so a cancelled wait does not throw and fail the
    // collection.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Shell around collectItems(): it catches the errors that end the collection and records them in
// the plan and note, since no caller is waiting for them.
asio::awaitable<void> Commercial::collect() {
  const std::weak_ptr<bool> alive = alive_;
  std::string failure;
  bool failed = false;
  try {
    co_await collectItems();
  } catch (const std::exception& e) {
    failed = true;
    failure = clean(userMessage(e));
  } catch (...) {
    failed = true;
    failure = "Collecte interrompue par une erreur inattendue.";
  }
  // The engine ended meanwhile: what the collection had saved is what the next start finds.
  if (alive.expired()) co_return;
  if (failed) {
    plan_->phase = "interrupted";
    note_ = failure;
    // Returns the item under way to pending with the reason attached. Items already finished keep
    // their status, so a resume goes on from this point.
    for (PlanItem& item : plan_->items) {
      if (item.status != "running") continue;
      item.status = "pending";
      item.note = failure;
    }
  }
  // Lowered before the write, so a state file that cannot be written does not leave the service
  // active for good. The note then carries the failure to the status.
  active_ = false;
  try {
    save();
  } catch (const std::exception& e) {
    note_ = clean("État commercial non enregistré : " + userMessage(e));
  }
}

// Works through the plan item by item and saves at each change of status, so a restart finds the
// progress made. Errors other than a busy Hiboutik leave through collect(), which interrupts the
// plan.
asio::awaitable<void> Commercial::collectItems() {
  const std::weak_ptr<bool> alive = alive_;
  // 3. Every stored row, once.
  std::map<std::string, SaleRow> stored;
  {
    const std::vector<SaleRow> rows = co_await readSales(cloud);
    if (alive.expired()) co_return;
    // Keyed by store and month. Both isFinal and syncSales() work from this one reading, which
    // spares a new cloud read for each item.
    for (const SaleRow& row : rows) stored[monthKey(row.storeId, row.month)] = row;
  }
  const std::string month = parisNow();
  // A stored month that is still partial is not final and has to be collected again.
  const auto isFinal = [&stored](const std::string& key) {
    const auto it = stored.find(key);
    return it != stored.end() && !it->second.partial;
  };

  // 4.
  for (std::size_t index = 0; index < plan_->items.size() && !stop_; ++index) {
    if (plan_->items[index].status == "done" || plan_->items[index].status == "absent") continue;
    // Copies, so that the steps after a suspension do not depend on a reference into the plan.
    const std::string id = plan_->items[index].id;
    const std::string year = plan_->items[index].year;
    const std::vector<std::string> expected = expectedMonths(year, month);

    // 4.1 Nothing to compute when every expected month is final in the cloud.
    if (!expected.empty() && std::all_of(expected.begin(), expected.end(), [&](const std::string& m) {
          // Expected months look like 2025-03 and stored ones like 2025-03-01, hence the suffix.
          // The emptiness test beside it is needed because all_of is true for an empty list, which
          // would mark a year without expected months as stored.
          return isFinal(monthKey(id, m + "-01"));
        })) {
      plan_->items[index].status = "done";
      plan_->items[index].note = ALREADY_STORED;
      save();
      continue;
    }

    // 4.2
    const Current current = currentMapping(id);
    plan_->items[index].status = "running";
    note_ = current.stockName + " · " + year;
    save();

    // 4.3 and 4.8: a cached report, or a fresh one; a busy Hiboutik is waited out.
    const std::string key = id + "|" + year;
    const auto cached = cache_.find(key);
    std::optional<CommercialReport> report;
    // A usable cached report skips the loop below and needs no reading in the browser.
    if (cached != cache_.end() && cacheUsable(cached->second, current, month)) report = cached->second;
    while (!report) {
      // C++ does not allow co_await inside a catch handler, so the handler merely notes the state
      // and the wait follows after it.
      bool busy = false;
      try {
        report = co_await readReport(id, year);
      } catch (const InventoryBusyError&) {
        busy = true;
      }
      if (alive.expired()) co_return;
      if (!busy) break;
      // Saved so that the status shows a pause and not a reading; the constructor treats this
      // phase like running if the engine ends meanwhile.
      plan_->phase = "waiting";
      note_ = BUSY_NOTE;
      save();
      co_await busyWait();
      if (alive.expired()) co_return;
      plan_->phase = "running";
      save();
      if (stop_) break;
    }
    // A stop during the reading or the wait leaves the item running: the next resume reads it.
    if (!report) break;
    // Cached and saved before the cloud is written, so a stop or a failed sync costs no second
    // reading as long as cacheUsable() still accepts the report.
    cache_[key] = *report;
    save();
    if (stop_) break;

    // 4.4
    const std::vector<SaleRow> rows = report->result.rows;
    const SalesSync sync = co_await syncSales(cloud, rows, stored);
    if (alive.expired()) co_return;

    // 4.5 Absent months: never written, only named.
    std::vector<std::string> absent;
    // Uses the report's own list of missing months when it has one. Otherwise they are the
    // expected months with neither a row nor a skipped entry: with 01 to 03 expected, a row for 01
    // and 02 skipped, 03 remains.
    std::vector<std::string> candidates = report->result.missing;
    if (!report->hasMissing) {
      candidates.clear();
      for (const std::string& m : expected) {
        const bool hasRow = std::any_of(rows.begin(), rows.end(), [&m](const SaleRow& r) { return r.month.substr(0, 7) == m; });
        // rfind from position 0 is a prefix test: skipped entries begin with their month, and text
        // may follow it.
        const bool red = std::any_of(report->result.skipped.begin(), report->result.skipped.end(),
                                     [&m](const std::string& s) { return s.rfind(m, 0) == 0; });
        if (!hasRow && !red) candidates.push_back(m);
      }
    }
    for (const std::string& m : candidates) {
      // A month already final in the cloud has figures, so its absence from this report is not
      // presented as a lack of activity.
      if (!isFinal(monthKey(id, m + "-01"))) absent.push_back(m);
    }

    // 4.6 and 4.7
    const std::vector<std::string>& flagged = report->result.skipped;
    PlanItem& item = plan_->items[index];
    // Kept for the rollback below. There is no suspension between here and the end of the pass, so
    // the reference to the item stays good.
    const PlanItem before = item;
    // The order sets the precedence: a conflict or skipped month calls for review even when there
    // are no rows, so such an item is not passed off as absent. A resume skips absent and done,
    // but collects review again.
    if (!sync.conflicts.empty() || !flagged.empty()) {
      item.status = "review";
    } else if (rows.empty()) {
      item.status = "absent";
    } else {
      item.status = "done";
    }
    std::string note = std::to_string(sync.inserted) + " ajouté(s), " + std::to_string(sync.updated) +
                       " actualisé(s), " + std::to_string(sync.unchanged) + " identique(s), " +
                       std::to_string(sync.conflicts.size()) + " conflit(s), " + std::to_string(flagged.size()) +
                       " signalé(s)";
    if (!absent.empty()) note += " · Hors activité présumée : " + join(absent, ", ");
    if (rows.empty()) {
      note += report->result.noTable ? " · Aucun tableau après validation des filtres" : " · Aucun mois transmis";
      note += " (aucun CA créé)";
    }
    if (!flagged.empty()) note += " · " + join(flagged, " ; ");
    item.note = std::move(note);
    try {
      save();
    } catch (...) {
      // Not stored, not done: the item is shown pending, as the next start would find it.
      item = before;
      throw;
    }
  }

  // 5.
  if (stop_) {
    // Unfinished items keep their status and start() makes them pending on a resume. The phase and
    // note set here are written by collect() after this returns.
    plan_->phase = "interrupted";
    note_ = "Collecte suspendue. Les résultats restent sauvegardés.";
  } else {
    // Counted over the whole plan, so after a resume the totals include items finished in earlier
    // runs.
    std::size_t absentCount = 0;
    std::size_t reviewCount = 0;
    for (const PlanItem& item : plan_->items) {
      absentCount += item.status == "absent";
      reviewCount += item.status == "review";
    }
    // One item to review is enough to mark the plan: ten done and two absent end as "done", and
    // one review among them makes it "review".
    plan_->phase = reviewCount > 0 ? "review" : "done";
    note_ = "Collecte terminée · " + std::to_string(absentCount) + " année(s) sans données (hors activité présumée) · " +
            std::to_string(reviewCount) + " rapport(s) à vérifier. Aucun zéro artificiel.";
  }
}

// --- FIFO ---------------------------------------------------------------------------------------

asio::awaitable<Json> Commercial::syncFIFO() {
  // Follows the same pattern as test(): the error is kept, the token is checked, active_ is
  // lowered, and only then is the error thrown. Loading the routes is inside the try, so a failure
  // there lowers the flag too.
  active_ = true;
  const std::weak_ptr<bool> alive = alive_;
  std::optional<FifoAck> ack;
  std::exception_ptr failure;
  try {
    std::vector<Route> routes = routes_.loadAll();
    // The namespace is spelled out because the member function of the same name would otherwise
    // hide the free one.
    ack = co_await tolvenar::syncFIFO(cloud, std::move(routes));
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return Json();
  active_ = false;
  if (failure) std::rethrow_exception(failure);
  co_return toJson(*ack);
}

}  // namespace tolvenar
