// Detection of the annual page and the store ↔ point-of-sale links, read from and saved to the
// network's registry.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <set>

#include "cloud/registry.hpp"
#include "commercial/commercial-core.hpp"
#include "commercial/commercial.hpp"
#include "util/errors.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tolvenar {

namespace asio = boost::asio;

namespace {

constexpr const char* REGISTRY_DOWN = "Référentiel réseau indisponible : vérifie Supabase.";

using LinkChanges = std::vector<std::pair<std::string, std::optional<SaleOption>>>;

// Holds a flag of the service for the length of a command; a service gone meanwhile is left alone.
class Holding {
 public:
  Holding(bool& flag, std::weak_ptr<bool> alive) : flag_(flag), alive_(std::move(alive)) { flag_ = true; }
  ~Holding() {
    if (!alive_.expired()) flag_ = false;
  }
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;

 private:
  bool& flag_;
  std::weak_ptr<bool> alive_;
};

struct Reading {
  std::optional<AnnualSnapshot> snap;
  std::string failure;
};

struct AnnualTab {
  std::shared_ptr<cdp::Tab> tab;
  AnnualSnapshot snap;
};

// No annual page: why, in the words of the most telling tab.
UserError noAnnualPage(const std::vector<Reading>& readings) {
  if (readings.empty()) return UserError("Aucune page Hiboutik dans le navigateur piloté. Clique Ouvrir Hiboutik.");
  std::string reason = "lecture du navigateur impossible. Recharge la page.";
  const auto titled = std::find_if(readings.begin(), readings.end(),
                                   [](const Reading& r) { return r.snap && r.snap->annualHeading; });
  const auto read = std::find_if(readings.begin(), readings.end(), [](const Reading& r) { return r.snap.has_value(); });
  if (titled != readings.end()) {
    reason = explain(*titled->snap);
  } else if (read != readings.end()) {
    reason = explain(*read->snap);
  }
  return UserError("Analyse annuelle impossible : " + reason + " — garde Synthèses > Annuelle ouverte.");
}

// Every Hiboutik tab read; exactly one may be a usable annual page.
asio::awaitable<AnnualTab> findAnnualPage(AnnualSource& source) {
  const std::vector<std::shared_ptr<cdp::Tab>> tabs = co_await source.pages();
  std::vector<Reading> readings;
  std::vector<AnnualTab> candidates;
  for (const auto& tab : tabs) {
    Reading reading;
    try {
      reading.snap = co_await source.read(tab);
    } catch (const std::exception& e) {
      reading.failure = std::string(utf16Prefix(e.what(), 180));
      logging::warning(logging::Area::Commercial, "Lecture d’onglet impossible : " + reading.failure);
    }
    if (reading.snap && ready(*reading.snap)) candidates.push_back(AnnualTab{tab, *reading.snap});
    readings.push_back(std::move(reading));
  }
  if (candidates.size() > 1) {
    throw UserError("Plusieurs pages Annuelle détectées (" + std::to_string(candidates.size()) +
                    "). Ferme les onglets supplémentaires.");
  }
  if (candidates.empty()) throw noAnnualPage(readings);
  co_return candidates.front();
}

struct Registry {
  std::map<std::string, SaleMapping> central;  // by store identifier, without the store's name
  Json groups;                                 // caGroups rows
};

// The central links and the network's groups, read together.
asio::awaitable<Registry> readRegistry(SupabaseClient& cloud, asio::any_io_executor executor) {
  auto [order, mappingsFailure, mappings, groupsFailure, groups] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, readCaMappings(cloud), asio::deferred),
                                                       asio::co_spawn(executor, readCaGroups(cloud), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (mappingsFailure) std::rethrow_exception(mappingsFailure);
  if (groupsFailure) std::rethrow_exception(groupsFailure);
  if (!mappings.is_array() || !groups.is_array()) throw UserError(REGISTRY_DOWN);
  Registry registry;
  for (const Json& row : mappings) {
    const std::string id = memberText(row, "store_id");
    if (!id.empty()) registry.central[id] = SaleMapping{memberText(row, "sale_value"), memberText(row, "sale_text"), ""};
  }
  registry.groups = std::move(groups);
  co_return registry;
}

struct MergedLinks {
  std::map<std::string, SaleMapping> links;
  LinkChanges takeovers;  // links of this PC that go up to the registry
};

// A central link wins; a link of this PC whose option is still offered as it was goes up,
// unless its point of sale is already taken.
MergedLinks mergeLinks(const std::vector<CloudStore>& stores, const std::vector<FormOption>& options,
                       const std::map<std::string, SaleMapping>& central, const std::map<std::string, SaleMapping>& local) {
  MergedLinks merged;
  std::set<std::string> taken;  // points of sale already linked centrally or taken over
  for (const auto& [id, link] : central) taken.insert(link.value);
  for (const CloudStore& store : stores) {
    if (const auto it = central.find(store.id); it != central.end()) {
      merged.links[store.id] = SaleMapping{it->second.value, it->second.text, store.name};
      continue;
    }
    const auto kept = local.find(store.id);
    if (kept == local.end()) continue;
    const bool offered = std::any_of(options.begin(), options.end(), [&kept](const FormOption& option) {
      return option.value == kept->second.value && option.text == kept->second.text;
    });
    if (!offered || !taken.insert(kept->second.value).second) continue;
    merged.links[store.id] = SaleMapping{kept->second.value, kept->second.text, store.name};
    merged.takeovers.emplace_back(store.id, SaleOption{kept->second.value, kept->second.text});
  }
  return merged;
}

Json optionList(const std::vector<FormOption>& options) {
  Json out = Json::array();
  for (const FormOption& option : options) out.push_back(Json{{"value", option.value}, {"text", option.text}});
  return out;
}

// Each store with the suggested point of sale and the link saved for it.
Json suggestedLinks(const std::vector<CloudStore>& stores, const Json& options,
                    const std::map<std::string, SaleMapping>& mapping) {
  Json storeList = Json::array();
  for (const CloudStore& store : stores) storeList.push_back(toJson(store));
  Json suggested = suggestMappings(storeList, options);
  for (Json& record : suggested) {
    const auto it = mapping.find(memberText(record, "id"));
    record["saved"] = it == mapping.end() ? Json(nullptr)
                                          : Json{{"value", it->second.value},
                                                 {"text", it->second.text},
                                                 {"stockName", it->second.stockName}};
  }
  return suggested;
}

Json groupList(const std::vector<CloudStore>& stores, const Json& groups) {
  std::vector<std::string> storeIds;
  for (const CloudStore& store : stores) storeIds.push_back(store.id);
  Json out = Json::array();
  for (StoreGroup& group : storeGroups(storeIds, SharedRegistry{stores, networkGroups(groups)})) {
    out.push_back(Json{{"id", std::move(group.id)}, {"name", std::move(group.name)}, {"storeIds", std::move(group.storeIds)}});
  }
  return out;
}

// The page's years one may collect, each once.
Json offeredYears(const AnnualSnapshot& snap, const std::string& thisYear) {
  Json years = Json::array();
  if (!snap.year) return years;
  std::set<std::string> seen;
  for (const FormOption& option : snap.year->options) {
    if (fourDigits(option.text) && std::stoi(option.text) >= FIRST_YEAR && option.text <= thisYear &&
        seen.insert(option.text).second) {
      years.push_back(option.text);
    }
  }
  return years;
}

}  // namespace

asio::awaitable<Json> Commercial::detect() {
  const Holding linking(linking_, alive_);
  // 1. Nothing of an earlier detection stands while this one runs.
  tab_.reset();
  meta_.reset();
  preview_.reset();

  // 2.
  const AnnualTab page = co_await findAnnualPage(source_);

  // 3. The directory, and the report's points of sale recorded centrally.
  std::vector<CloudStore> stores = co_await readStores(cloud);
  const std::vector<FormOption> options = linkableOptions(page.snap);
  std::vector<SaleOption> locations;
  for (const FormOption& option : options) locations.push_back({option.value, option.text});
  co_await recordLocations(cloud, std::move(locations));

  // 4.
  Registry registry = co_await readRegistry(cloud, executor_);
  MergedLinks merged = mergeLinks(stores, options, registry.central, mapping_);
  if (!merged.takeovers.empty()) {
    const LinkChanges sent = merged.takeovers;
    co_await saveCaMappings(cloud, sent);
    for (const auto& [id, option] : merged.takeovers) registry.central[id] = SaleMapping{option->value, option->text, ""};
  }

  // 5.
  mapping_ = std::move(merged.links);
  save();
  central_.clear();
  for (const auto& [id, link] : registry.central) central_[id] = link.value;
  directory_ = stores;
  tab_ = page.tab;
  meta_ = page.snap;

  Json offered = optionList(options);
  Json reply = Json::object();
  reply["stores"] = suggestedLinks(stores, offered, mapping_);
  reply["groups"] = groupList(stores, registry.groups);
  reply["options"] = std::move(offered);
  reply["years"] = offeredYears(page.snap, parisNow().substr(0, 4));
  reply["registry"] = "Supabase · magasins et correspondances partages";
  co_return reply;
}

asio::awaitable<Json> Commercial::saveMappings(Json input) {
  const Holding linking(linking_, alive_);
  // 1.
  if (!meta_) throw UserError("Analyse la synthèse annuelle.");
  if (!input.is_object()) throw UserError("Correspondances invalides.");
  const std::vector<FormOption> options = usableOptions();

  // 2.
  std::map<std::string, SaleMapping> next = mapping_;
  LinkChanges planned;
  for (const auto& [id, entry] : input.items()) {
    const auto store = std::find_if(directory_.begin(), directory_.end(),
                                    [&id](const CloudStore& s) { return s.id == id; });
    if (store == directory_.end()) throw UserError("Magasin inconnu : " + id);
    const std::optional<std::string> value = entry.is_null() ? std::optional<std::string>("") : scalarText(entry);
    if (!value) throw UserError("Point de vente invalide.");
    const auto kept = mapping_.find(id);
    if (value->empty()) {
      if (kept != mapping_.end()) planned.emplace_back(id, std::nullopt);
      next.erase(id);
      continue;
    }
    // A link kept as it is, even when the report no longer lists its point of sale: the page
    // sends every store's link, and one stale link must not block every other.
    if (kept != mapping_.end() && kept->second.value == *value) continue;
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
  co_return Json{{"count", mapping_.size()}};
}

}  // namespace tolvenar
