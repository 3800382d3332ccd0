#include "routes/route-store.hpp"

#include <algorithm>
#include <system_error>

#include "platform/platform.hpp"
#include "util/errors.hpp"
#include "util/ids.hpp"
#include "util/json-file.hpp"
#include "routes/month-csv.hpp"
#include "routes/route-json.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace tolvenar {
namespace {

constexpr std::string_view ROUTE_FILE = "route.json";

}  // namespace

bool isRouteId(std::string_view id) {
  if (id.size() != 36) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; });
}

RouteStore::RouteStore(fs::path routesFolder) : routes_(std::move(routesFolder)) {}

fs::path RouteStore::folderOf(std::string_view id) const {
  if (!isRouteId(id)) throw UserError("Identifiant de route invalide.");
  return routes_ / platform::pathFromUtf8(id);
}

void RouteStore::persist(Route& route) const {
  const fs::path folder = folderOf(route.id);
  route.updatedAt = isoNow();
  fs::create_directories(folder);
  // The steps of atomicJson, fed with text written straight from the record.
  const fs::path file = folder / ROUTE_FILE;
  fs::path temporary = file;
  temporary += platform::pathFromUtf8("." + randomUuid().substr(0, 8) + ".tmp");
  platform::replaceFile(file, temporary, routeFileText(route));
}

void RouteStore::persist(Route& route, const Step& step) const {
  persist(route);
  writeMonth(route, step);
}

void RouteStore::writeMonth(const Route& route, const Step& step) const {
  const fs::path folder = folderOf(route.id);
  fs::create_directories(folder);
  const fs::path target = folder / platform::pathFromUtf8(step.filename);
  fs::path temporary = target;
  temporary += ".tmp";
  // The temporary name is fixed, so one left by an abrupt end would otherwise block this
  // month's file for good. Writes are blocking and one engine owns the workspace: a file
  // found here is always stale.
  std::error_code ignored;
  fs::remove(temporary, ignored);
  platform::replaceFile(target, temporary, monthCsv(route, step));
}

std::optional<Route> RouteStore::load(std::string_view id) const {
  const fs::path file = folderOf(id) / ROUTE_FILE;
  return routeFromJson(readJson(file, nullptr));
}

std::vector<Route> RouteStore::loadAll() const {
  std::vector<Route> routes;
  std::error_code ec;
  for (fs::directory_iterator it(routes_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::pathToUtf8(it->path().filename());
    if (!isRouteId(name) || !it->is_directory(ec)) continue;
    if (auto route = load(name)) routes.push_back(std::move(*route));
  }
  return routes;
}

std::vector<HistoryEntry> RouteStore::list(std::size_t limit) const {
  std::vector<Route> routes = loadAll();
  std::stable_sort(routes.begin(), routes.end(),
                   [](const Route& a, const Route& b) { return a.createdAt > b.createdAt; });
  std::vector<HistoryEntry> entries;
  for (const Route& route : routes) {
    if (entries.size() >= limit) break;
    entries.push_back(historyEntry(route));
  }
  return entries;
}

std::size_t RouteStore::recover() const {
  std::size_t recovered = 0;
  for (Route& route : loadAll()) {
    if (route.phase != RoutePhase::Running && route.phase != RoutePhase::Waiting) continue;
    route.phase = RoutePhase::Interrupted;
    route.message = "Exécution interrompue (fermeture de l’application). Reprise possible.";
    for (Step& step : route.steps) {
      if (step.phase == StepPhase::Running || step.phase == StepPhase::Waiting)
        step.phase = StepPhase::Interrupted;
    }
    route.waiting = std::optional<Waiting>();
    // One route that cannot be stored must not keep the others, or the engine, from starting;
    // it stays as it was and is recovered at the next start.
    try {
      persist(route);
      ++recovered;
    } catch (const std::exception& e) {
      logging::error("routes", "Route " + route.id + " laissée en cours, non enregistrée : " + e.what());
      continue;
    }
    // An abrupt end between route.json and the month file leaves the file one result behind:
    // the months the runner had reached are written again from the record. A file that cannot
    // be written now (open in a spreadsheet) is written again when the route resumes.
    for (const Step& step : route.steps) {
      if (step.phase == StepPhase::Pending) continue;
      try {
        writeMonth(route, step);
      } catch (const std::exception& e) {
        logging::warning("routes", "Fichier CSV de " + route.id + " non réécrit (il le sera à la reprise) : " + e.what());
      }
    }
  }
  return recovered;
}

std::optional<CsvFile> RouteStore::fileFor(const Route& route, std::string_view stepId) const {
  const Step* step = route.findStep(stepId);
  if (!step) throw UserError("Mois introuvable.");
  const fs::path file = folderOf(route.id) / platform::pathFromUtf8(step->filename);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return CsvFile{file, step->filename};
}

}  // namespace tolvenar
