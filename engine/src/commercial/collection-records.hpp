#pragma once

// The annual collection's records as the page and the state file (commercial-v33.json) hold
// them: the store ↔ point-of-sale links, the reports read, the plan; and the few rules of the
// annual page's lists that detection, mappings and planning share.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "report/annual-page.hpp"
#include "report/annual-table.hpp"
#include "util/json.hpp"

namespace tolvenar {

struct SaleMapping {
  std::string value;      // the point-of-sale option's value
  std::string text;       // its label
  std::string stockName;  // the store's name in the directory
};

// A report as obtained: the annual result stamped with what it was read for.
struct CommercialReport {
  AnnualResult result;
  bool hasMissing = true;  // false for a stored report without the `missing` list
  std::string id;
  std::string year;
  std::string saleName;
  std::string stockName;
  std::string obtainedAt;
};
Json toJson(const CommercialReport& report);
std::optional<CommercialReport> commercialReportFromJson(const Json& json);

struct PlanItem {
  std::string id;
  std::string year;
  std::string status = "pending";
  std::string note;
};

struct CommercialPlan {
  std::string phase = "ready";
  std::string createdAt;
  std::vector<PlanItem> items;
};
Json toJson(const CommercialPlan& plan);
// Damaged entries are dropped; none when there is no list of items.
std::optional<CommercialPlan> planFromJson(const Json& json);

// What the state file keeps between two starts of the engine.
struct CollectionState {
  std::map<std::string, SaleMapping> mapping;     // by store identifier
  std::map<std::string, CommercialReport> cache;  // by "id|year"
  std::optional<CommercialPlan> plan;
};
// Lenient: what cannot be read is left out.
CollectionState collectionStateFromJson(const Json& json);
Json stateJson(const std::map<std::string, SaleMapping>& mapping, const std::map<std::string, CommercialReport>& cache,
               const std::optional<CommercialPlan>& plan);

// Reports before this year are not collected.
constexpr int FIRST_YEAR = 2024;
bool fourDigits(const std::string& year);
// The points of sale of the page's store list one may link: the all-stores entries are not.
std::vector<FormOption> linkableOptions(const AnnualSnapshot& snap);

}  // namespace tolvenar
