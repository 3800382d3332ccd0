#pragma once

// Storage of routes: route.json and the month CSV files. Includes the route model, its JSON,
// planning and the CSV, so that callers of the whole route layer need this header only.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routes/month-csv.hpp"
#include "routes/route-json.hpp"
#include "routes/route-model.hpp"
#include "routes/route-plan.hpp"

namespace tolvenar {

namespace fs = std::filesystem;

inline constexpr std::size_t DEFAULT_HISTORY_LIMIT = 30;

struct CsvFile {
  fs::path file;
  std::string name;
};

// 36 characters, lower-case hex digits and hyphens; the only identifiers that may name a folder.
bool isRouteId(std::string_view id);

// Routes and their monthly CSV files, one folder per route under the workspace's `routes`.
// Every operation blocks until the disk work is done, so writes land in the order of the changes.
class RouteStore {
 public:
  explicit RouteStore(fs::path routesFolder);

  // Throws "Identifiant de route invalide." for any other identifier, before any path is built.
  fs::path folderOf(std::string_view id) const;

  // Sets updatedAt, then replaces route.json, which then holds everything the journal held; with
  // a step, also rewrites that month's CSV. Returns the size of route.json.
  std::size_t persist(Route& route) const;
  std::size_t persist(Route& route, const Step& step) const;

  // Sets updatedAt, then appends the route's phase, message and waiting record, with the step's
  // phase and times and the row's result when given, to the route's journal, flushed to the
  // disk: a stored result costs one line, whatever the size of the route. load replays the
  // journal over route.json. Returns the bytes appended.
  std::size_t record(Route& route, const Step* step = nullptr, const Row* row = nullptr) const;

  // Writes the step's month CSV again from the route, for a caller that holds the store to change it.
  void writeMonth(const Route& route, const Step& step);

  // route.json with its journal replayed; none when route.json is missing or unreadable.
  std::optional<Route> load(std::string_view id) const;
  // The same, a route that cannot be read refused (UserError "Route introuvable.", 404).
  Route require(std::string_view id) const;

  // Newest first by createdAt; unreadable routes are left out.
  std::vector<HistoryEntry> list(std::size_t limit = DEFAULT_HISTORY_LIMIT) const;

  // Turns routes left running or waiting by an abrupt end into interrupted ones and writes the
  // CSV of every month they had reached again from route.json; returns their identifiers.
  std::vector<std::string> recover() const;

  // Throws "Mois introuvable." for an unknown step; none while its CSV does not exist yet.
  std::optional<CsvFile> fileFor(const Route& route, std::string_view stepId) const;

  // Every folder named as a route whose route.json reads; the others are left out.
  std::vector<Route> loadAll() const;

 private:
  void writeMonthFile(const Route& route, const Step& step) const;

  fs::path routes_;
};

}  // namespace tolvenar
