// The route record: its plan from a request, its slug and summary, and its JSON both ways.

#include "routes/route-store.hpp"

#include <gtest/gtest.h>

#include "route-store-fixture.hpp"

namespace tolvenar {
namespace {

using routestoretest::errorOf;
using routestoretest::keysOf;
using routestoretest::knownStores;
using routestoretest::monthlyRequest;

// The request covers July to September 2026 for stores 2 and 1, in that order, so the plan has
// three steps dated at month end with two rows each. The order of the selection is kept, not
// sorted.
TEST(RoutePlan, MonthlyRouteHasOneStepPerMonthAndOneRowPerStore) {
  const Route route = buildPlan(monthlyRequest(), knownStores(3));

  EXPECT_TRUE(isRouteId(route.id));
  EXPECT_EQ(route.id[14], '4');  // UUID version 4
  // Two plans of the same request must get different ids, as the id names the route and not its
  // content.
  EXPECT_NE(route.id, buildPlan(monthlyRequest(), knownStores(3)).id);
  EXPECT_EQ(route.storeIds, (std::vector<std::string>{"2", "1"}));
  ASSERT_EQ(route.steps.size(), 3u);
  const Step& july = route.steps[0];
  EXPECT_EQ(july.filename, "ROUTE_2026-07_2026-07-31_Selection_manuelle.csv");
  EXPECT_EQ(route.steps[2].id, "3");
  EXPECT_EQ(route.steps[2].date, "2026-09-30");

  const Json json = toJson(route);
  // The list also fixes the order of the keys, so adding or moving a field in toJson has to be
  // matched here.
  EXPECT_EQ(keysOf(json), (std::vector<std::string>{"id", "kind", "groupId", "groupName", "workers", "method",
                                                    "methodLabel", "hide", "hideLabel", "storeIds", "stores",
                                                    "phase", "createdAt", "updatedAt", "startedAt",
                                                    "finishedAt", "message", "steps"}));
  EXPECT_EQ(json["phase"], "ready");
  EXPECT_EQ(json["message"], "Route préparée.");
  EXPECT_EQ(json["createdAt"], json["updatedAt"]);
  EXPECT_TRUE(json["startedAt"].is_null());
  EXPECT_EQ(json["stores"],
            Json::parse(R"([{"id": "2", "name": "Ostrel 2"}, {"id": "1", "name": "Ostrel 1"}])"));
  // Before a run, the fields that only a run can fill are written as null and not left out, and
  // detail is an empty text.
  EXPECT_EQ(json["steps"][0], Json::parse(R"({"id": "1", "date": "2026-07-31", "month": "2026-07",
      "phase": "pending", "startedAt": null, "finishedAt": null,
      "filename": "ROUTE_2026-07_2026-07-31_Selection_manuelle.csv", "results": [
      {"id": "2", "name": "Ostrel 2", "date": "2026-07-31", "month": "2026-07", "status": "EN_ATTENTE",
       "value": null, "products": null, "durationMs": null, "worker": null, "detail": ""},
      {"id": "1", "name": "Ostrel 1", "date": "2026-07-31", "month": "2026-07", "status": "EN_ATTENTE",
       "value": null, "products": null, "durationMs": null, "worker": null, "detail": ""}]})"));
  EXPECT_EQ(keysOf(json["steps"][0]["results"][0]),
            (std::vector<std::string>{"id", "name", "date", "month", "status", "value", "products",
                                      "durationMs", "worker", "detail"}));
}

TEST(RoutePlan, SingleRouteUsesTheChosenDayAndDefaults) {
  Json request = monthlyRequest();
  // In a merge patch, null removes the key, so groupId and hideLabel are absent from the request
  // rather than null. The worker count arrives as text and must read as 2, and a group name of
  // blanks counts as none, giving "SÉLECTION" and its slug in the file name.
  request.merge_patch(Json::parse(R"({"kind": "single", "date": "2026-11-19", "workers": "2",
      "groupName": " \t ", "groupId": null, "methodLabel": "", "hideLabel": null})"));
  const Route route = buildPlan(request, knownStores(3));
  ASSERT_EQ(route.steps.size(), 1u);
  EXPECT_EQ(route.steps[0].date, "2026-11-19");
  EXPECT_EQ(route.steps[0].filename, "VALORISATION_2026-11_2026-11-19_SELECTION.csv");
  EXPECT_EQ(route.groupName, "SÉLECTION");
  EXPECT_EQ(route.groupId, "");
  EXPECT_EQ(route.workers, 2);
  EXPECT_EQ(route.methodLabel, "fifo");  // no label: the value itself
  EXPECT_EQ(route.hideLabel, "0");
}

TEST(RoutePlan, CatchupKeepsOnlyTheTargetedPairs) {
  Json request = monthlyRequest();
  // Four months are asked for but the targets name only January and March, so February and April
  // get no step. Ids come both as numbers and as text, and must match the same stores.
  request.merge_patch(Json::parse(R"({"kind": "catchup", "storeIds": [1, 2, 3], "fromMonth": "2026-01",
      "toMonth": "2026-04", "localOnly": true, "groupName": "RATTRAPAGE · Tous · LOCAL", "targets": [
      {"id": 3, "date": "2026-03-31"}, {"id": "1", "date": "2026-01-31"}, {"id": 2, "date": "2026-03-31"}]})"));
  const Route route = buildPlan(request, knownStores(3));

  ASSERT_EQ(route.steps.size(), 2u);
  EXPECT_EQ(route.steps[0].id, "1");
  EXPECT_EQ(route.steps[0].date, "2026-01-31");
  ASSERT_EQ(route.steps[0].results.size(), 1u);
  EXPECT_EQ(route.steps[0].results[0].id, "1");
  // Steps are numbered after the empty months are dropped: March is "2", not "3".
  EXPECT_EQ(route.steps[1].id, "2");
  EXPECT_EQ(route.steps[1].filename, "RATTRAPAGE_2026-03_2026-03-31_RATTRAPAGE_Tous_LOCAL.csv");
  ASSERT_EQ(route.steps[1].results.size(), 2u);
  EXPECT_EQ(route.steps[1].results[0].id, "2");  // storeIds order, not target order
  EXPECT_EQ(route.steps[1].results[1].id, "3");
  // localOnly comes third, right after kind, and is left out altogether when the request does not
  // give it, as the last check shows.
  EXPECT_EQ(keysOf(toJson(route))[2], "localOnly");
  EXPECT_EQ(toJson(route)["localOnly"], true);
  EXPECT_FALSE(toJson(buildPlan(monthlyRequest(), knownStores(3))).contains("localOnly"));
}

TEST(RoutePlan, RefusesBadRequestsWithTheirTextInOrder) {
  // 501 ids that all exist among the 600 known stores, so only the count can be refused and not an
  // unknown store.
  Json many = Json::array();
  for (int i = 1; i <= 501; ++i) many.push_back(i);
  const std::string noStore = "Sélectionne au moins un magasin.";
  const std::string workers = "Choisis entre 1 et 4 workers.";
  const std::string kindOrDate = "Date ou type de route invalide.";
  const std::string badPair = "Couple de rattrapage invalide.";
  // Leaves the selection at stores 2 and 1 and gives no targets; the cases below add their own.
  const std::string catchup = R"("kind": "catchup", "fromMonth": "2026-01", "toMonth": "2026-02")";
  // Some patches break two rules to fix which is reported first: the stores come before the
  // workers, and the workers before the kind. A date of the wrong shape ("2026-2-01") and a
  // well-shaped day that does not exist ("2026-02-30") have different texts. From 2026-07 to
  // 2029-09 is 39 months, over the limit of 36. A pair is refused when its day is not a month end,
  // its store is not selected, its id is missing or it is not an object.
  const struct {
    std::string patch;
    std::string error;
  } cases[] = {
      {R"({"storeIds": []})", noStore},
      {R"({"storeIds": null, "workers": 0})", noStore},
      {R"({"storeIds": "1"})", noStore},
      {R"({"storeIds": )" + many.dump() + "}", "Trop de magasins dans la sélection."},
      {R"({"storeIds": [1, 999]})", "La sélection contient un magasin inconnu. Analyse à nouveau Hiboutik."},
      {R"({"workers": 0})", workers},
      {R"({"workers": 5})", workers},
      {R"({"workers": 2.5})", workers},
      {R"({"workers": "deux"})", workers},
      {R"({"workers": "2.5"})", workers},
      {R"({"workers": null, "kind": "weekly"})", workers},
      {R"({"kind": "weekly"})", kindOrDate},
      {R"({"kind": null})", kindOrDate},
      {R"({"kind": "single", "date": "2026-2-01"})", kindOrDate},
      {R"({"kind": "single", "date": 20260201})", kindOrDate},
      {R"({"kind": "single", "date": "2026-02-30"})", "Date de valorisation incorrecte."},
      {R"({"fromMonth": "2026-13"})", "Mois invalide : AAAA-MM attendu."},
      {R"({"toMonth": "2029-09"})", "Pour éviter une erreur de planification, limite la route à 36 mois."},
      {"{" + catchup + "}", "Aucun couple magasin/mois à valoriser."},
      {"{" + catchup + R"(, "targets": []})", "Aucun couple magasin/mois à valoriser."},
      {"{" + catchup + R"(, "targets": [{"id": 1, "date": "2026-02-15"}]})", badPair},
      {"{" + catchup + R"(, "targets": [{"id": 3, "date": "2026-01-31"}]})", badPair},
      {"{" + catchup + R"(, "targets": [{"date": "2026-01-31"}]})", badPair},
      {"{" + catchup + R"(, "targets": ["1"]})", badPair},
  };
  for (const auto& c : cases) {
    Json request = monthlyRequest();
    // A null in the patch deletes the key, so those cases test a missing field; a missing worker
    // count is refused and gets no default.
    request.merge_patch(Json::parse(c.patch));
    EXPECT_EQ(errorOf([&] { buildPlan(request, knownStores(600)); }), c.error) << c.patch;
  }
}

TEST(RoutePlan, AcceptsFiveHundredStoresGivenWithDuplicates) {
  Json request = monthlyRequest();
  request["storeIds"] = Json::array();
  // Gives 1000 entries for 500 stores, each as a number and as text. The limit therefore has to
  // apply after duplicates are removed, and the first occurrence sets the order, which puts "500"
  // in front.
  for (int i = 500; i >= 1; --i)
    request["storeIds"].push_back(i), request["storeIds"].push_back(std::to_string(i));
  const Route route = buildPlan(request, knownStores(600));
  EXPECT_EQ(route.storeIds.size(), 500u);
  EXPECT_EQ(route.storeIds.front(), "500");
  EXPECT_EQ(route.steps[0].results.size(), 500u);
}

TEST(RoutePlan, CleansTextsAndCutsTheGroupNameToSeventy) {
  Json request = monthlyRequest();
  request["groupId"] = "\n g-7 \t";
  // Blanks at the ends are trimmed, while the line break inside the name becomes a space.
  request["groupName"] = "\tMagasins\ndu Nord  ";
  request["methodLabel"] = " FIFO\r\n";
  EXPECT_EQ(buildPlan(request, knownStores(3)).groupId, "g-7");
  EXPECT_EQ(buildPlan(request, knownStores(3)).groupName, "Magasins du Nord");
  EXPECT_EQ(buildPlan(request, knownStores(3)).methodLabel, "FIFO");

  std::string accents;
  // Each é takes two bytes in UTF-8, so a cut by bytes would leave 35 letters instead of 70. The
  // file name is shortened apart from that: its slug drops the accents and stops at 50 characters.
  for (int i = 0; i < 80; ++i) accents += "é";
  request["groupName"] = accents;
  const Route route = buildPlan(request, knownStores(3));
  EXPECT_EQ(route.groupName, accents.substr(0, 140));  // 70 characters of two bytes
  EXPECT_EQ(route.steps[0].filename, "ROUTE_2026-07_2026-07-31_" + std::string(50, 'e') + ".csv");
}

TEST(RouteSlug, KeepsLettersDigitsAndDropsAccents) {
  // A run of other characters becomes one underscore, and underscores at both ends go, so "  / ·
  // " has nothing left and falls back to GROUPE. Underscores and hyphens already inside the text
  // are kept as they are: "a__b--c" does not change.
  const struct {
    const char* text;
    const char* slug;
  } cases[] = {
      {"Sélection manuelle", "Selection_manuelle"},
      {"SÉLECTION", "SELECTION"},
      {"  / ·  ", "GROUPE"},
      {"", "GROUPE"},
      {"RATTRAPAGE · Tous · LOCAL", "RATTRAPAGE_Tous_LOCAL"},
      {"__Noël à Besançon!__", "Noel_a_Besancon"},
      {"a__b--c", "a__b--c"},
      {"Nord/Sud\\Est", "Nord_Sud_Est"},
      {"日本 shop", "shop"},
      {"x\x01y", "x_y"},
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.text), c.slug) << c.text;
  EXPECT_EQ(slug(std::string(60, 'a')), std::string(50, 'a'));
}

TEST(RouteSummary, CountsRowsAndSumsOkValuesToTheCent) {
  // Three steps of two rows make a total of 6. Two rows are Ok, one is an error and one is already
  // present, so 4 are completed and 2 still wait.
  Route route = buildPlan(monthlyRequest(), knownStores(3));
  auto& rows = route.steps[0].results;  // stores 2 and 1
  // 10 and 20 cents must give 0.3. Adding 0.1 and 0.2 as doubles would print 0.30000000000000004,
  // so the sum has to be made in whole cents and converted at the end.
  rows[0].status = RowStatus::Ok, rows[0].valueCents = 10;
  rows[1].status = RowStatus::Ok, rows[1].valueCents = 20;
  route.steps[1].results[0].status = RowStatus::Error;
  route.steps[1].results[0].valueCents = 5000;  // an error's value never counts
  route.steps[2].results[1].status = RowStatus::AlreadyPresent;
  EXPECT_EQ(jsonText(toJson(summarize(route))),
            R"({"completed":4,"success":2,"errors":1,"skipped":1,"total":6,"totalValue":0.3})");
  // Whole euros are written without decimals and trailing zeros are dropped: 10000 cents is 100,
  // -1250 is -12.5.
  EXPECT_EQ(jsonText(euros(10000)), "100");
  EXPECT_EQ(jsonText(euros(-1250)), "-12.5");
  EXPECT_EQ(jsonText(euros(123456789)), "1234567.89");
}

// routeFileText must give, byte for byte, what jsonText gives for toJson with an indent of 2. A
// field added to one of them has to be added to the other, in the same place.
TEST(RouteFileText, IsTheTwoSpaceJsonOfTheRecord) {
  Json request = monthlyRequest();
  request.merge_patch(Json::parse(R"({"kind": "catchup", "storeIds": [1, 2, 3], "fromMonth": "2026-01",
      "toMonth": "2026-02", "localOnly": 1, "targets": [{"id": 1, "date": "2026-01-31"},
      {"id": 2, "date": "2026-01-31"}, {"id": 3, "date": "2026-02-28"}]})"));
  std::vector<Store> stores = knownStores(3);
  // Characters that JSON must escape, next to others it may write as they are: quotes, a
  // backslash, control characters, and letters of three and four bytes.
  stores[0].name = "Dépôt \"Nord\" \\ 日本 😀 \x01\x1f\x7f\t\r\n\b\f";
  // Bytes that are not valid UTF-8: 0xff can never occur, and 0xc3 opens a two-byte letter that
  // the end of the text cuts off.
  stores[1].name = std::string("bad \xff bytes \xc3");
  // Sequences that look well formed but are not allowed: an overlong slash, a lone surrogate, and
  // a code point above U+10FFFF. The last one, f4 8f bf bf, is U+10FFFF itself and is valid, which
  // tests the limit from both sides.
  stores[2].name =
      std::string("overlong \xc0\xaf surrogate \xed\xa0\x80 high \xf4\x90\x80\x80 ok \xf4\x8f\xbf\xbf");
  Route route = buildPlan(request, stores);
  // Covers zero, both signs, one and two decimals and whole euros. A double keeps any 15
  // significant digits, which the two 99'999'999'999'999 values fill; the next value has 16.
  const std::int64_t cents[] = {
      0, 1, -1, 10, -1250, 123456789, 99'999'999'999'999, -99'999'999'999'999, 1'000'000'000'000'001, 700};
  Row& first = route.steps[0].results[0];
  first.status = RowStatus::Ok, first.products = 0, first.worker = 1, first.durationMs = -5;
  first.verification = "total verifie", first.source = "Test réutilisé",
  first.finishedAt = "2026-12-01T22:01:00.000Z";
  route.startedAt = "2026-12-01T22:00:00.000Z";
  route.requestedWorkers = 4;

  for (std::int64_t value : cents) {
    first.valueCents = value;
    EXPECT_EQ(routeFileText(route), jsonText(toJson(route), 2)) << value;
  }
  // Compares the two writers with an empty waiting entry first, then with a filled one.
  route.waiting = std::optional<Waiting>();
  EXPECT_EQ(routeFileText(route), jsonText(toJson(route), 2));
  route.waiting = Waiting{"a", 2, "b", "1", "Ostrel 1", "2026-01", "2026-01-31", "Une autre valorisation."};
  route.localOnly = false;
  // An empty list among the route's fields and another inside a step, as an indented writer has to
  // treat these apart from filled ones.
  route.storeIds.clear();
  route.steps[1].results.clear();
  EXPECT_EQ(routeFileText(route), jsonText(toJson(route), 2));
}

TEST(RouteFromJson, ReadsBackWhatIsWrittenAndToleratesOnlyMinorDamage) {
  Json request = monthlyRequest();
  request.merge_patch(Json::parse(R"({"kind": "catchup", "storeIds": [1, 2], "fromMonth": "2026-01",
      "toMonth": "2026-02", "localOnly": false, "targets": [{"id": 1, "date": "2026-01-31"},
      {"id": 2, "date": "2026-02-28"}]})"));
  Route route = buildPlan(request, knownStores(2));
  // Fills the optional fields of one row and leaves the other row untouched, so the round trip
  // covers both set and null values, and a negative amount.
  Row& row = route.steps[0].results[0];
  row.status = RowStatus::Ok, row.valueCents = -1250, row.products = 3, row.worker = 2, row.durationMs = 1500;
  row.verification = "total verifie", row.source = "Test", row.finishedAt = "2026-12-01T22:01:00.000Z";
  route.steps[0].startedAt = "2026-12-01T22:00:00.000Z";
  route.requestedWorkers = 3;
  route.waiting = Waiting{"a", 2, "b", "1", "Ostrel 1", "2026-01", "2026-01-31", "Une autre valorisation."};
  const std::string text = routeFileText(route);
  const auto back = routeFromJson(Json::parse(text));
  // ASSERT, because the next line dereferences the result. Equal text then shows that no written
  // field was lost or changed by reading.
  ASSERT_TRUE(back);
  EXPECT_EQ(routeFileText(*back), text);

  // A field of the wrong type reads as its default; a step or row that does not read loses the route.
  struct Case {
    const char* patch;
    bool readable;
  };
  // A merge patch replaces arrays whole, so a "steps" patch discards the steps written above. An
  // unknown status or phase, results that are not a list, or a route id that is a number make the
  // route unreadable.
  const Case cases[] = {
      {R"({"workers": "4", "message": 12, "startedAt": 5, "localOnly": "yes", "waiting": 1})", true},
      {R"({"steps": [{"id": 1, "date": "2026-01-31", "month": "2026-01", "phase": "done", "results": [
          {"id": 7, "status": "OK", "value": "12", "products": 2.6, "verification": 1}]}]})", true},
      {R"({"steps": [{"phase": "done", "results": [{"status": "PERDU"}]}]})", false},
      {R"({"steps": [{"phase": "done", "results": {}}]})", false},
      {R"({"steps": [{"phase": "later", "results": []}]})", false},
      {R"({"steps": [[]]})", false},
      {R"({"id": 12})", false},
      {R"({"kind": "weekly"})", false},
  };
  for (const Case& c : cases) {
    Json json = Json::parse(text);
    json.merge_patch(Json::parse(c.patch));
    const auto read = routeFromJson(json);
    EXPECT_EQ(read.has_value(), c.readable) << c.patch;
    if (!read) continue;
    // Only the first readable patch sets workers to the text "4", which tells the two readable
    // cases apart.
    if (json["workers"] == "4") {
      // The text "4" is not converted and the count falls back to 1, whereas a number in a text
      // field is: message 12 reads as "12".
      EXPECT_EQ(read->workers, 1);
      EXPECT_EQ(read->message, "12");
      EXPECT_FALSE(read->startedAt);
      EXPECT_FALSE(read->localOnly);
      EXPECT_FALSE(read->waiting);
    } else {
      // From the second readable patch: id 7 becomes "7", the missing detail is empty, the text
      // "12" is not taken as an amount, and 2.6 products are rounded to 3.
      const Row& first = read->steps.at(0).results.at(0);
      EXPECT_EQ(first.id, "7");
      EXPECT_EQ(first.detail, "");
      EXPECT_FALSE(first.valueCents);
      EXPECT_EQ(first.products, 3);
      EXPECT_FALSE(first.verification);
    }
  }
}

}  // namespace
}  // namespace tolvenar
