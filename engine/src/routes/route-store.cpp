#include "routes/route-store.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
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
// One line per stored change since route.json was last written; each line names that route.json
// by its updatedAt, so that a journal the rewrite could not remove is never replayed over it.
constexpr std::string_view JOURNAL_FILE = "route.journal";

std::string journalLine(const Route& route, const Step* step, const Row* row) {
  Json line = Json::object();
  line["base"] = route.journalBase;
  line["updatedAt"] = route.updatedAt;
  line["phase"] = toText(route.phase);
  line["message"] = route.message;
  if (route.waiting) line["waiting"] = *route.waiting ? toJson(**route.waiting) : Json(nullptr);
  if (step) {
    Json stepState = Json::object();
    stepState["id"] = step->id;
    stepState["phase"] = toText(step->phase);
    stepState["startedAt"] = orNull(step->startedAt);
    stepState["finishedAt"] = orNull(step->finishedAt);
    line["step"] = std::move(stepState);
  }
  if (row) line["row"] = toJson(*row);
  return jsonText(line) + "\n";
}

// A line that does not read as a whole is left out: the last one may have been cut by an abrupt
// end, and the others still hold their own results.
void applyLine(Route& route, const Json& line) {
  if (!line.is_object() || memberString(line, "base") != route.journalBase) return;
  const auto phase = fromText<RoutePhase>(memberString(line, "phase").value_or(""));
  if (!phase) return;
  Step* step = nullptr;
  std::optional<StepPhase> stepPhase;
  if (const auto found = line.find("step"); found != line.end()) {
    if (!found->is_object()) return;
    step = route.findStep(memberString(*found, "id").value_or(""));
    stepPhase = fromText<StepPhase>(memberString(*found, "phase").value_or(""));
    if (!step || !stepPhase) return;
  }
  Row* target = nullptr;
  std::optional<Row> row;
  if (const auto found = line.find("row"); found != line.end()) {
    row = rowFromJson(*found);
    if (!step || !row) return;
    for (Row& candidate : step->results) {
      if (candidate.id == row->id) target = &candidate;
    }
    if (!target || row->date != step->date) return;
  }
  std::optional<std::optional<Waiting>> waiting;
  if (const auto found = line.find("waiting"); found != line.end()) {
    if (found->is_null()) {
      waiting = std::optional<Waiting>();
    } else if (auto record = waitingFromJson(*found)) {
      waiting = std::optional<Waiting>(std::move(*record));
    } else {
      return;
    }
  }

  route.updatedAt = memberString(line, "updatedAt").value_or(route.updatedAt);
  route.phase = *phase;
  route.message = memberString(line, "message").value_or(route.message);
  if (waiting) route.waiting = std::move(waiting);
  if (step) {
    const Json& stepState = line["step"];
    step->phase = *stepPhase;
    step->startedAt = memberString(stepState, "startedAt");
    step->finishedAt = memberString(stepState, "finishedAt");
  }
  if (target) *target = std::move(*row);
}

void replayJournal(Route& route, const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t begin = 0;
  // Only lines ended by their newline: a last line without one was cut while being written.
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
    const std::string_view line(text.data() + begin, end - begin);
    begin = end + 1;
    applyLine(route, Json::parse(line, nullptr, false));
  }
}

// A temporary file left by a failed write would only take the space a full disk lacks.
void replaceOrClean(const fs::path& target, const fs::path& temporary, std::string_view bytes) {
  try {
    platform::replaceFile(target, temporary, bytes);
  } catch (const fs::filesystem_error&) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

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

std::size_t RouteStore::persist(Route& route) const {
  const fs::path folder = folderOf(route.id);
  route.updatedAt = isoNow();
  fs::create_directories(folder);
  // The steps of atomicJson, fed with text written straight from the record.
  const fs::path file = folder / ROUTE_FILE;
  fs::path temporary = file;
  temporary += platform::pathFromUtf8("." + randomUuid().substr(0, 8) + ".tmp");
  const std::string text = routeFileText(route);
  replaceOrClean(file, temporary, text);
  route.journalBase = route.updatedAt;
  // route.json now holds it all; a journal left here names the former route.json and is ignored.
  std::error_code ec;
  fs::remove(folder / JOURNAL_FILE, ec);
  if (ec) logging::debug(logging::Area::Routes, "Journal de " + route.id + " non supprimé : " + ec.message());
  return text.size();
}

std::size_t RouteStore::persist(Route& route, const Step& step) const {
  const std::size_t size = persist(route);
  writeMonthFile(route, step);
  return size;
}

std::size_t RouteStore::record(Route& route, const Step* step, const Row* row) const {
  // Without a route.json to extend, the journal would name none.
  if (route.journalBase.empty()) return persist(route);
  const fs::path folder = folderOf(route.id);
  route.updatedAt = isoNow();
  const std::string line = journalLine(route, step, row);
  platform::appendFile(folder / JOURNAL_FILE, line);
  return line.size();
}

void RouteStore::writeMonth(const Route& route, const Step& step) { writeMonthFile(route, step); }

void RouteStore::writeMonthFile(const Route& route, const Step& step) const {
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
  replaceOrClean(target, temporary, monthCsv(route, step));
}

Route RouteStore::require(std::string_view id) const {
  auto route = load(id);  // an identifier of the wrong form is refused first
  if (!route) throw UserError("Route introuvable.", 404);
  return std::move(*route);
}

std::optional<Route> RouteStore::load(std::string_view id) const {
  const fs::path folder = folderOf(id);
  std::optional<Route> route = routeFromJson(readJson(folder / ROUTE_FILE, nullptr));
  if (route) replayJournal(*route, folder / JOURNAL_FILE);
  return route;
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

std::vector<std::string> RouteStore::recover() const {
  std::vector<std::string> recovered;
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
      recovered.push_back(route.id);
    } catch (const std::exception& e) {
      logging::error(logging::Area::Routes, "Route " + route.id + " laissée en cours, non enregistrée : " + e.what());
      continue;
    }
    // An abrupt end between route.json and the month file leaves the file one result behind:
    // the months the runner had reached are written again from the record. A file that cannot
    // be written now (open in a spreadsheet) is written again when the route resumes.
    for (const Step& step : route.steps) {
      if (step.phase == StepPhase::Pending) continue;
      try {
        writeMonthFile(route, step);
      } catch (const std::exception& e) {
        logging::warning(logging::Area::Routes, "Fichier CSV de " + route.id + " non réécrit (il le sera à la reprise) : " + e.what());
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
