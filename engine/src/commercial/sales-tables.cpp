/*
 * Reads and writes the sales and point-of-sale mapping tables through the Supabase client. Reads
 * turn rows into SaleRow values or hand the JSON on; upserts go out in batches, while removals and
 * updates of partial months take one request each. syncSales compares incoming rows with the
 * caller's map, patches first, inserts last, and changes the map only once the cloud has answered.
 * No transaction spans the requests, so a failure part way leaves the earlier ones applied.
 */
#include "commercial/sales-tables.hpp"

#include <functional>

#include "commercial/commercial-core.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace tolvenar {

namespace asio = boost::asio;

asio::awaitable<std::vector<SaleRow>> readSales(SupabaseClient& client) {
  std::vector<SaleRow> out;
  std::string table = "sales", order = "store_id.asc,month.asc", filter;
  std::string columns = "store_id,month,ca_cents,ttc_cents,cost_cents,margin_cents,transactions,products,partial";
  // Capturing `out` by reference holds because it lives in this coroutine's frame until the
  // awaited list call has ended.
  std::function<void(const Json&)> onRow = [&out](const Json& row) {
                  SaleRow sale;
                  sale.storeId = memberText(row, "store_id");
                  sale.month = memberText(row, "month");
                  sale.caCents = memberLooseInteger(row, "ca_cents");
                  sale.ttcCents = memberLooseInteger(row, "ttc_cents");
                  sale.costCents = memberLooseInteger(row, "cost_cents");
                  sale.marginCents = memberLooseInteger(row, "margin_cents");
                  sale.transactions = memberLooseInteger(row, "transactions");
                  sale.products = memberLooseInteger(row, "products");
                  sale.partial = memberLooseFlag(row, "partial");
                  const auto partial = row.find("partial");
                  // A flag not read as true counts as known only if the column holds JSON false;
                  // when it is missing or null, the row is marked unknown instead of passing for a
                  // final month.
                  sale.partialUnknown = !sale.partial && (partial == row.end() || *partial != false);
                  out.push_back(std::move(sale));
  };
  co_await client.list(std::move(table), std::move(columns), std::move(order), std::move(filter), std::move(onRow));
  co_return out;
}

asio::awaitable<Json> readCaMappings(SupabaseClient& client) {
  std::string table = "ca_mappings", columns = "store_id,sale_value,sale_text";
  Json rows = co_await client.firstRows(std::move(table), std::move(columns));
  co_return rows;
}

asio::awaitable<void> recordLocations(SupabaseClient& client, std::vector<SaleOption> options) {
  std::vector<Json> rows;
  std::map<std::string, std::size_t> byValue;
  for (const auto& option : options) {
    if (option.value.empty() || option.text.empty()) continue;
    Json row{{"value", std::string(utf16Prefix(option.value, 120))}, {"label", std::string(utf16Prefix(option.text, 220))}};
    // byValue holds each value's index in rows, so a repeat overwrites the earlier row in place:
    // 12/A, 15/B, 12/C gives 12/C, 15/B. PostgreSQL refuses an upsert that touches the same row
    // twice in one statement.
    const auto [it, added] = byValue.emplace(option.value, rows.size());
    if (added) {
      rows.push_back(std::move(row));
    } else {
      rows[it->second] = std::move(row);
    }
  }
  for (auto& batch : batches(rows, SupabaseClient::WRITE_BATCH)) {
    CloudRequest call{"POST", Json(batch), true, {{"Prefer", "resolution=merge-duplicates,return=minimal"}}};
    std::string path = "/rest/v1/zqt_vl_ca_locations?on_conflict=value";
    co_await client.request(std::move(path), std::move(call));
  }
}

asio::awaitable<void> saveCaMappings(SupabaseClient& client,
                                     std::vector<std::pair<std::string, std::optional<SaleOption>>> changes) {
  std::vector<Json> rows;
  std::vector<std::string> removed;
  for (const auto& [storeId, option] : changes) {
    if (option) {
      rows.push_back(Json{{"store_id", storeId}, {"sale_value", option->value}, {"sale_text", option->text}});
    } else {
      removed.push_back(storeId);
    }
  }
  for (auto& batch : batches(rows, SupabaseClient::WRITE_BATCH)) {
    CloudRequest call{"POST", Json(batch), true, {{"Prefer", "resolution=merge-duplicates,return=minimal"}}};
    std::string path = "/rest/v1/zqt_vl_ca_mappings?on_conflict=store_id";
    co_await client.request(std::move(path), std::move(call));
  }
  // Removals follow the upserts, one DELETE per store. A throw here leaves the upserts and earlier
  // removals in place, which is why saveMappings demands a new detection after a failure.
  for (const auto& storeId : removed) {
    CloudRequest call{"DELETE", std::nullopt, true, {{"Prefer", "return=minimal"}}};
    std::string path = "/rest/v1/zqt_vl_ca_mappings?store_id=eq." + uriComponent(storeId);
    co_await client.request(std::move(path), std::move(call));
  }
}

asio::awaitable<SalesSync> syncSales(SupabaseClient& client, std::vector<SaleRow> rows,
                                     std::map<std::string, SaleRow>& stored) {
  SalesSync out;
  std::vector<SaleRow> inserts;
  for (const auto& row : rows) {
    const std::string key = monthKey(row.storeId, row.month);
    const auto found = stored.find(key);
    const Json fresh = toJson(row);
    // A month absent from `stored` is passed as JSON null, which sets it apart from a stored row.
    const SaleAction action = classifySale(found == stored.end() ? Json() : toJson(found->second), fresh);
    if (action == SaleAction::Same) {
      ++out.unchanged;
    } else if (action == SaleAction::Conflict) {
      out.conflicts.push_back(key);
    } else if (action == SaleAction::Insert) {
      inserts.push_back(row);
    } else {
      Json body = fresh;
      body.erase("store_id");
      body.erase("month");
      // The partial=eq.true filter has the cloud check the state again: a row finalised since
      // `stored` was read matches nothing, the reply comes back as an empty array, and the throw
      // below ends the sync before the inserts.
      const std::string path = "/rest/v1/zqt_vl_sales?store_id=" + formEncode("eq." + row.storeId) +
                               "&month=" + formEncode("eq." + row.month) + "&partial=" + formEncode("eq.true");
      CloudRequest call{"PATCH", std::move(body), true, {{"Prefer", "return=representation"}}};
      std::string target = path;
      Json reply = co_await client.request(std::move(target), std::move(call));
      if (!reply.is_array() || reply.size() != 1) throw CloudError("Finalisation non confirmée : " + key);
      stored[key] = row;
      ++out.updated;
    }
  }
  std::vector<Json> insertRows;
  for (const auto& row : inserts) insertRows.push_back(toJson(row));
  std::string table = "sales";
  co_await client.insert(std::move(table), std::move(insertRows));
  // Reached only when the insert has succeeded, so after a failed one `stored` does not claim
  // these months.
  for (const auto& row : inserts) stored[monthKey(row.storeId, row.month)] = row;
  out.inserted = static_cast<std::int64_t>(inserts.size());
  co_return out;
}

}  // namespace tolvenar
