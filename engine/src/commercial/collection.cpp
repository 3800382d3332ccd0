// A test reading, the plan, and the collection that works through it in the background.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <functional>
#include <set>

#include "commercial/commercial.hpp"
#include "report/inventory-busy.hpp"
#include "util/errors.hpp"
#include "util/file-failure.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tolvenar {

namespace asio = boost::asio;

namespace {

constexpr const char* NOT_CONNECTED_PAGE = "Ouvre et analyse la synthèse annuelle.";
constexpr const char* ALREADY_STORED = "Déjà enregistré, aucun calcul.";
// The delay is written out here, while the real wait is busySteps times busyStep from the options:
// change them together.
constexpr const char* BUSY_NOTE = "Hiboutik occupé · nouvelle tentative dans 45 s";

// The months of a year the collection expects: all twelve, or up to the current one.
std::vector<std::string> expectedMonths(const std::string& year, const std::string& now) {
  std::vector<std::string> months;
  for (int m = 1; m <= 12; ++m) {
    const std::string month = year + "-" + (m < 10 ? "0" : "") + std::to_string(m);
    // Both sides are "YYYY-MM" with a padded month, so text order is date order. With now at
    // "2025-03", the loop stops at "2025-04" and leaves three months; a past year gives twelve, a
    // future one none.
    if (month > now) break;
    months.push_back(month);
  }
  return months;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// The months of the report without a line that are not final in the cloud. A report stored
// without its `missing` list is read month by month: no line and no red line.
std::vector<std::string> absentMonths(const CommercialReport& report, const std::vector<std::string>& expected,
                                      const std::function<bool(const std::string&)>& isFinal) {
  const std::vector<SaleRow>& rows = report.result.rows;
  const std::vector<std::string>& skipped = report.result.skipped;
  std::vector<std::string> candidates = report.result.missing;
  if (!report.hasMissing) {
    candidates.clear();
    for (const std::string& m : expected) {
      // A row's month may carry a day, so only its first seven characters are compared:
      // "2024-05-01" counts for "2024-05".
      const bool hasRow = std::any_of(rows.begin(), rows.end(), [&m](const SaleRow& r) { return r.month.substr(0, 7) == m; });
      // rfind from position 0 matches at the start only: a red line belongs to the month its text
      // begins with. Such a month was seen but refused, which is not the same as absent.
      const bool red = std::any_of(skipped.begin(), skipped.end(), [&m](const std::string& s) { return s.rfind(m, 0) == 0; });
      if (!hasRow && !red) candidates.push_back(m);
    }
  }
  std::vector<std::string> absent;
  for (const std::string& m : candidates) {
    if (!isFinal(m)) absent.push_back(m);
  }
  return absent;
}

// What one store and year gave, as the plan shows it.
std::string itemNote(const SalesSync& sync, const AnnualResult& result, const std::vector<std::string>& absent) {
  const std::vector<std::string>& flagged = result.skipped;
  std::string note = std::to_string(sync.inserted) + " ajouté(s), " + std::to_string(sync.updated) +
                     " actualisé(s), " + std::to_string(sync.unchanged) + " identique(s), " +
                     std::to_string(sync.conflicts.size()) + " conflit(s), " + std::to_string(flagged.size()) +
                     " signalé(s)";
  if (!absent.empty()) note += " · Hors activité présumée : " + join(absent, ", ");
  // An empty report has two causes worth telling apart for the reader: the page showed no table at
  // all, or it had one that gave no month.
  if (result.rows.empty()) {
    note += result.noTable ? " · Aucun tableau après validation des filtres" : " · Aucun mois transmis";
    note += " (aucun CA créé)";
  }
  if (!flagged.empty()) note += " · " + join(flagged, " ; ");
  return note;
}

}  // namespace

// The strings are taken by value because the coroutine suspends, and a caller's strings might not
// last until it resumes.
asio::awaitable<CommercialReport> Commercial::readReport(std::string id, std::string year) {
  if (!meta_ || source_.closed(tab_)) throw UserError(NOT_CONNECTED_PAGE);
  const Current current = currentMapping(id);
  const std::string month = parisNow();
  AnnualResult result = co_await source_.report(tab_, current.value, std::stoi(year), id, month);
  CommercialReport report;
  report.result = std::move(result);
  report.id = id;
  report.year = year;
  // Label and name are those in force when the reading began. Should the link or the store's name
  // change later, create() and cacheUsable see the difference and no longer take this report for
  // the pair.
  report.saleName = current.label;
  report.stockName = current.stockName;
  report.obtainedAt = isoTime(now());
  co_return report;
}

asio::awaitable<Json> Commercial::test(std::string id, std::string year) {
  // Dropped before anything can fail, so that a failed test leaves no earlier preview for create()
  // to put in the cache.
  preview_.reset();
  if (!meta_) throw UserError(NOT_CONNECTED_PAGE);
  checkYear(year);
  // Set after the checks above, which throw: set earlier, it would stay true after a refused year.
  active_ = true;
  const std::weak_ptr<bool> alive = alive_;
  std::optional<CommercialReport> report;
  // The failure is held back so that active_ is cleared on success and on error alike, and so that
  // the flag is tested before any member is touched: the object may have gone during the reading.
  std::exception_ptr failure;
  try {
    report = co_await readReport(id, year);
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return Json();
  active_ = false;
  if (failure) std::rethrow_exception(failure);
  if (report->result.rows.empty()) {
    throw UserError("Aucun mois exploitable pour ce test. Choisis un magasin et une année avec des ventes.");
  }
  preview_ = std::move(report);
  co_return toJson(*preview_);
}


void Commercial::create(std::vector<std::string> ids, std::vector<std::string> years) {
  // Keeps the first of each value and the order given: A, B, A becomes A, B. A repeated value
  // would otherwise plan the same pair twice and count twice towards the size limit.
  const auto unique = [](std::vector<std::string>& list) {
    std::set<std::string> seen;
    list.erase(std::remove_if(list.begin(), list.end(), [&seen](const std::string& v) { return !seen.insert(v).second; }),
               list.end());
  };
  unique(ids);
  unique(years);
  // Bounded before anything else: the product decides the plan's size.
  if (ids.empty() || years.empty() || ids.size() * years.size() > MAX_ITEMS) {
    throw UserError("Sélection vide ou trop grande.");
  }

  // 1.
  CommercialPlan plan;
  // Years outside, stores inside: for stores A and B and years 2024 and 2025, the plan runs A
  // 2024, B 2024, A 2025, B 2025.
  for (const std::string& year : years) {
    for (const std::string& id : ids) {
      // Called for its check alone: an unconfirmed link throws here, while the plan is still a
      // local variable and plan_ is untouched.
      currentMapping(id);
      checkYear(year);
      plan.items.push_back(PlanItem{id, year, "pending", ""});
    }
  }

  // 3. A test of one of the pairs, still with the same label and name, counts as obtained.
  if (preview_) {
    for (const PlanItem& item : plan.items) {
      if (item.id != preview_->id || item.year != preview_->year) continue;
      const Current current = currentMapping(item.id);
      if (current.label == preview_->saleName && current.stockName == preview_->stockName) {
        // Under the key that collectItems looks up. The report spares a second reading only if
        // cacheUsable still accepts it by then.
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


// Without `resume` a new plan replaces the saved one; with it, the two lists are ignored and the
// saved plan goes on.
void Commercial::start(bool resume, std::vector<std::string> ids, std::vector<std::string> years) {
  if (!resume) create(std::move(ids), std::move(years));
  if (!plan_) throw UserError("Aucune route commerciale sauvegardée.");

  // 1. Every item still to collect has its link; the note says which one lacks it.
  try {
    for (const PlanItem& item : plan_->items) {
      if (item.status != "done" && item.status != "absent") currentMapping(item.id);
    }
  } catch (const std::exception& e) {
    note_ = clean(userMessage(e));
    throw;
  }
  for (PlanItem& item : plan_->items) {
    // This takes in items left "running" by an interruption and those in "review", so a resume
    // goes through a year with conflicts or red lines again. Only "done" and "absent" are settled.
    if (item.status != "done" && item.status != "absent") item.status = "pending";
  }

  // 2. Active from here: nothing else may start before the collection runs.
  active_ = true;
  stop_ = false;
  plan_->phase = "running";
  try {
    save();
  } catch (...) {
    // The collection is not launched when its start cannot be stored, so nothing later would clear
    // this flag.
    active_ = false;
    throw;
  }
  const std::weak_ptr<bool> alive = alive_;
  // collect() already turns a failed collection into an interrupted plan; what arrives here is
  // what escapes it, such as an exception from the `ended` callback. The handler holds the weak
  // flag and not the object.
  asio::co_spawn(executor_, collect(), [alive](std::exception_ptr failure) {
    if (failure && !alive.expired()) {
      logging::error(logging::Area::Commercial, "Collecte : " + logging::describe(failure));
    }
  });
}

// Decides whether a kept report spares a new reading. For a past year its age does not matter; for
// the current one it must date from this month and be at most thirty minutes old, as its figures
// still move.
bool Commercial::cacheUsable(const CommercialReport& report, const Current& current, const std::string& month) const {
  if (report.saleName != current.label || report.stockName != current.stockName) return false;
  if (report.year == month.substr(0, 4)) {
    if (report.obtainedAt.substr(0, 7) != month) return false;
    const auto obtained = parseIsoTime(report.obtainedAt);
    if (!obtained || now() - *obtained > std::chrono::minutes(30)) return false;
  }
  // A report with red lines or missing months is read again, so that a later run can pick up what
  // has since been completed.
  if (!report.result.skipped.empty() || !report.result.missing.empty()) return false;
  // A partial row for a month now over was read before that month ended. A 2024 report with a
  // partial "2024-12" is thus refused from "2025-01" on.
  return std::none_of(report.result.rows.begin(), report.result.rows.end(), [&month](const SaleRow& row) {
    return row.partial && row.month.substr(0, 7) < month;
  });
}

// The wait is cut into steps so that a stop is noticed after one step at most, not at the end of
// the whole delay.
asio::awaitable<void> Commercial::busyWait() {
  const std::weak_ptr<bool> alive = alive_;
  asio::steady_timer timer(executor_);
  for (int i = 0; i < options_.busySteps; ++i) {
    if (alive.expired() || stop_) co_return;
    timer.expires_after(options_.busyStep);
    // as_tuple hands back a timer error as a value instead of throwing it; the loop ignores it and
    // looks at its conditions again.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Frame around collectItems: whatever way that ends, the plan gets a phase, active_ is cleared,
// the state is saved and the `ended` callback is told.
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
    for (PlanItem& item : plan_->items) {
      // At most the item being worked on is "running". It goes back to "pending" with the failure
      // as its note, so the plan shows where the collection broke off and a resume takes it up.
      if (item.status != "running") continue;
      item.status = "pending";
      item.note = failure;
    }
  }
  // Cleared before the save, so that a disk failure cannot leave the engine marked as busy.
  active_ = false;
  try {
    save();
  } catch (const std::exception& e) {
    // Noted, not thrown: the callback below must still run, and it passes on this note.
    note_ = clean("État commercial non enregistré : " + userMessage(e));
  }
  if (options_.ended && plan_) {
    CollectionEnd end{.plan = plan_->createdAt, .phase = plan_->phase, .note = note_};
    for (const PlanItem& item : plan_->items) {
      // Each comparison adds 1 or 0. Items still pending have no counter of their own; they are
      // what remains of `total`.
      end.done += item.status == "done";
      end.review += item.status == "review";
      end.absent += item.status == "absent";
    }
    end.total = static_cast<std::int64_t>(plan_->items.size());
    options_.ended(end);
  }
}

asio::awaitable<void> Commercial::collectItems() {
  const std::weak_ptr<bool> alive = alive_;
  // 3. Every stored row, once.
  std::map<std::string, SaleRow> stored;
  {
    const std::vector<SaleRow> rows = co_await readSales(cloud);
    if (alive.expired()) co_return;
    for (const SaleRow& row : rows) stored[monthKey(row.storeId, row.month)] = row;
  }
  const std::string month = parisNow();
  // Final means that a row exists and is not partial; a month without a row is not final.
  const auto isFinal = [&stored](const std::string& key) {
    const auto it = stored.find(key);
    return it != stored.end() && !it->second.partial;
  };

  // 4.
  for (std::size_t index = 0; index < plan_->items.size() && !stop_; ++index) {
    if (plan_->items[index].status == "done" || plan_->items[index].status == "absent") continue;
    // Copied, and the item is reached by its index each time: no reference into the plan is held
    // over the suspensions below.
    const std::string id = plan_->items[index].id;
    const std::string year = plan_->items[index].year;
    // May be empty, and all_of is true on an empty list: without the test for it below, a year
    // with no expected month would pass as already stored.
    const std::vector<std::string> expected = expectedMonths(year, month);

    // 4.1 Nothing to compute when every expected month is final in the cloud.
    if (!expected.empty() && std::all_of(expected.begin(), expected.end(), [&](const std::string& m) {
          // The "-01" turns "2024-05" into the dated form under which the stored rows are keyed.
          // In the current year the running month is expected too, so a partial row there is
          // enough to have the year read again.
          return isFinal(monthKey(id, m + "-01"));
        })) {
      plan_->items[index].status = "done";
      plan_->items[index].note = ALREADY_STORED;
      save();
      continue;
    }

    // 4.2
    const Current current = currentMapping(id);
    // Saved before the slow part. If the engine ends during it, the constructor finds the phase
    // and sets it to "interrupted", and start() puts the item back to "pending".
    plan_->items[index].status = "running";
    note_ = current.stockName + " · " + year;
    save();

    // 4.3 and 4.8: a cached report, or a fresh one; a busy Hiboutik is waited out.
    const std::string key = id + "|" + year;
    const auto cached = cache_.find(key);
    std::optional<CommercialReport> report;
    if (cached != cache_.end() && cacheUsable(cached->second, current, month)) report = cached->second;
    while (!report) {
      // A flag, because C++ does not allow co_await inside a catch block: the wait has to come
      // after it. Other exceptions are not caught here and end the collection through collect().
      bool busy = false;
      try {
        report = co_await readReport(id, year);
      } catch (const InventoryBusyError&) {
        busy = true;
      }
      if (alive.expired()) co_return;
      if (!busy) break;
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
    // Kept and saved before the cloud is written, and before a stop is obeyed: if either cuts the
    // work short, a resume can start from this report instead of reading the page again.
    cache_[key] = *report;
    save();
    if (stop_) break;

    // 4.4
    const std::vector<SaleRow> rows = report->result.rows;
    const SalesSync sync = co_await syncSales(cloud, rows, stored);
    if (alive.expired()) co_return;

    // 4.5 Absent months: never written, only named.
    const std::vector<std::string> absent =
        absentMonths(*report, expected, [&](const std::string& m) { return isFinal(monthKey(id, m + "-01")); });

    // 4.6 and 4.7
    const std::vector<std::string>& flagged = report->result.skipped;
    PlanItem& item = plan_->items[index];
    const PlanItem before = item;
    // The order matters. Conflicts and red lines come first, so a report with no rows but two red
    // lines is "review"; only one with neither rows nor red lines is "absent", a status later runs
    // skip.
    if (!sync.conflicts.empty() || !flagged.empty()) {
      item.status = "review";
    } else if (rows.empty()) {
      item.status = "absent";
    } else {
      item.status = "done";
    }
    item.note = itemNote(sync, report->result, absent);
    try {
      save();
    } catch (...) {
      // Not stored, not done: the item is shown pending, as the next start would find it.
      item = before;
      // The restored copy says "running", the status collect() looks for when it puts the
      // interrupted item back to "pending".
      throw;
    }
  }

  // 5.
  if (stop_) {
    plan_->phase = "interrupted";
    note_ = "Collecte suspendue. Les résultats restent sauvegardés.";
  } else {
    // Counted over the whole plan, so after a resume the totals include items settled by earlier
    // runs.
    std::size_t absentCount = 0;
    std::size_t reviewCount = 0;
    for (const PlanItem& item : plan_->items) {
      absentCount += item.status == "absent";
      reviewCount += item.status == "review";
    }
    // One item in review is enough to put the whole plan in review.
    plan_->phase = reviewCount > 0 ? "review" : "done";
    note_ = "Collecte terminée · " + std::to_string(absentCount) + " année(s) sans données (hors activité présumée) · " +
            std::to_string(reviewCount) + " rapport(s) à vérifier. Aucun zéro artificiel.";
  }
}

}  // namespace tolvenar
