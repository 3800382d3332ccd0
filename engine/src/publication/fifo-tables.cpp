/*
 * Carries stock rows and CSV archive records between the engine and the cloud, each function a
 * coroutine over the client its caller lends. syncFIFO folds the rows of several routes into one
 * value per month key, drops months whose values disagree, and passes the rest in batches to
 * publishFIFO, which refuses an answer whose counts do not add up to the rows sent. No state
 * outlives a call, and a failure reaches the awaiting caller as an exception.
 */
#include "publication/fifo-tables.hpp"

#include <functional>
#include <map>
#include <set>
#include <span>

namespace tolvenar {

namespace asio = boost::asio;

asio::awaitable<std::vector<StockRow>> readAllStocks(SupabaseClient& client) {
  std::vector<StockRow> out;
  std::string table = "stock", columns = "store_id,month,basis,amount_cents,stock_option";
  std::string order = "store_id.asc,month.asc,basis.asc", filter;
  std::function<void(const Json&)> onRow = [&out](const Json& row) {
    out.push_back({memberText(row, "store_id"), memberText(row, "month"), memberText(row, "basis"), memberLooseInteger(row, "amount_cents"),
                   memberText(row, "stock_option"), ""});
  };
  co_await client.list(std::move(table), std::move(columns), std::move(order), std::move(filter), std::move(onRow));
  co_return out;
}

asio::awaitable<FifoAck> publishFIFO(SupabaseClient& client, std::vector<StockRow> rows) {
  if (rows.size() > FIFO_BATCH) throw CloudError("Lot FIFO trop volumineux.");
  Json list = Json::array();
  for (const auto& row : rows) list.push_back(toJson(row));
  CloudRequest call{"POST", Json{{"p_rows", std::move(list)}}, true, {}};
  std::string path = "/rest/v1/rpc/zqt_vl_publish_fifo";
  Json reply = co_await client.request(std::move(path), std::move(call));
  const auto invalid = [] { return CloudError("Accusé FIFO invalide."); };
  if (!reply.is_object()) throw invalid();
  // A member absent from the reply becomes null here and fails the type tests below, so it ends as
  // an invalid acknowledgement rather than as a zero.
  const Json inserted = reply.value("inserted", Json());
  const Json unchanged = reply.value("unchanged", Json());
  const Json conflicts = reply.value("conflicts", Json());
  const Json unknown = reply.value("unknown", Json());
  if (!inserted.is_number_integer() || !unchanged.is_number_integer() || !conflicts.is_array() || !unknown.is_array()) {
    throw invalid();
  }
  FifoAck ack;
  ack.inserted = inserted.get<std::int64_t>();
  ack.unchanged = unchanged.get<std::int64_t>();
  for (const auto& c : conflicts) ack.conflicts.push_back(scalarText(c).value_or(""));
  for (const auto& u : unknown) ack.unknown.push_back(scalarText(u).value_or(""));
  // For 10 rows, 7 inserted, 2 unchanged and 1 conflict pass, while 7, 2 and 0 throw. Negative
  // counts are refused as well, since 11 and -1 would also add up to 10.
  if (ack.inserted < 0 || ack.unchanged < 0 ||
      ack.inserted + ack.unchanged + static_cast<std::int64_t>(ack.conflicts.size() + ack.unknown.size()) !=
          static_cast<std::int64_t>(rows.size())) {
    throw invalid();
  }
  co_return ack;
}

asio::awaitable<void> publishArchive(SupabaseClient& client, Json record) {
  // A repeat after a lost answer is accepted without a second record; a new digest for the same
  // step makes a new one.
  CloudRequest call{"POST", std::move(record), true, {{"Prefer", "resolution=ignore-duplicates,return=minimal"}}};
  std::string path = "/rest/v1/zqt_vl_exports?on_conflict=route_id,step_id,sha256";
  co_await client.request(std::move(path), std::move(call));
}

asio::awaitable<FifoAck> syncFIFO(SupabaseClient& client, std::vector<Route> routes) {
  FifoAck out;
  // Slots are emptied rather than erased, so the positions held in pendingAt stay right.
  std::vector<std::optional<StockRow>> pending;  // dropped rows become empty
  std::map<std::string, std::size_t> pendingAt;
  std::set<std::string> conflicted;
  for (const auto& route : routes) {
    for (auto& row : fifoRows(route)) {
      const std::string key = monthKey(row.storeId, row.month);
      // Once a month has conflicted, its later rows are skipped: amounts 100, 120, 100 give one
      // conflict and nothing to send, where the third would otherwise come back as new.
      if (conflicted.count(key)) continue;
      const auto found = pendingAt.find(key);
      std::span<const StockRow> held;
      if (found != pendingAt.end()) held = std::span<const StockRow>(&*pending[found->second], 1);
      switch (compareMonth(row, held)) {
        case MonthValue::New:
          pendingAt.emplace(key, pending.size());
          pending.push_back(std::move(row));
          break;
        case MonthValue::Same:
          ++out.unchanged;
          break;
        case MonthValue::Different:
          out.conflicts.push_back(key);
          conflicted.insert(key);
          pending[found->second].reset();
          pendingAt.erase(found);
          break;
      }
    }
  }
  std::vector<StockRow> send;
  for (auto& row : pending) {
    if (row) send.push_back(std::move(*row));
  }
  // An exception in one batch ends the sync, though the batches before it have already been
  // acknowledged.
  for (auto& batch : batches(send, FIFO_BATCH)) {
    const FifoAck ack = co_await publishFIFO(client, std::move(batch));
    out.inserted += ack.inserted;
    out.unchanged += ack.unchanged;
    out.conflicts.insert(out.conflicts.end(), ack.conflicts.begin(), ack.conflicts.end());
    out.unknown.insert(out.unknown.end(), ack.unknown.begin(), ack.unknown.end());
  }
  co_return out;
}

}  // namespace tolvenar
