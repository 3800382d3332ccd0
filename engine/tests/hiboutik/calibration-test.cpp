/*
 * Checks how a request observed for one store becomes a template that is replayed for another.
 * asTemplate() compares the posted entries with the analysed form and the tested values to find
 * which key carries the store, date, method and hide option. replayRequest() then writes new
 * values under those keys and keeps the other entries. The cases cover keys found by name, keys
 * found by kind and value, requests too uncertain to replay, and the form, JSON and GET shapes of
 * what is sent.
 */
#include "hiboutik/calibration.hpp"

#include <gtest/gtest.h>

#include "util/errors.hpp"

namespace tolvenar {
namespace {

// Has no final slash: the tests append the path themselves.
const std::string ORIGIN = "https://lissombre.hiboutik.com";

// Without a method the field is JSON null, which reads as a form with no method selector;
// asTemplate() then leaves the method key empty instead of refusing the request.
StockForm analysedForm(bool withMethod = true) {
  Json fields = Json::object();
  fields["stock"] = Json{{"tag", "select"}, {"name", "mon_emp_stock_physique_affiche"}, {"id", ""}};
  fields["date"] = Json{{"tag", "input"}, {"name", "ma_date_inventaire_affiche_stats_ini"}, {"id", ""}};
  fields["method"] = withMethod ? Json{{"tag", "select"}, {"name", "methode_valorisation"}, {"id", ""}} : Json();
  fields["hide"] = Json{{"tag", "select"}, {"name", "masquer_produits_geres_en_stock_hors_stock"}, {"id", ""}};
  return readStockForm(fields);
}

// These are the values asTemplate() looks for in the body, so a test body has to hold the same
// date, "pamp" and "1", and the store given here.
ValuationRequest valuationRequest(const std::string& store = "2") {
  ValuationRequest request;
  request.storeId = store;
  request.date = "2024-01-31";
  request.method = "pamp";
  request.hide = "1";
  return request;
}

// An absent key becomes JSON null, so a single comparison covers both the keys found and the one
// that must not be.
Json keysOf(const ReplayTemplate& templ) {
  auto key = [](const std::optional<std::string>& k) { return k ? Json(*k) : Json(); };
  return Json{{"store", key(templ.storeKey)}, {"date", key(templ.dateKey)}, {"method", key(templ.methodKey)},
              {"hide", key(templ.hideKey)}};
}

// The content type decides how the body is split into entries: as form pairs by default, or as
// JSON.
RequestData posted(const std::string& body, const std::string& ct = "application/x-www-form-urlencoded") {
  Json request = Json{{"method", "POST"}, {"url", ORIGIN + "/"}, {"headers", Json{{"Content-Type", ct}}}};
  return readRequestData(request, body);
}

TEST(AsTemplate, KnownNamesFirstThenKeysOfTheRightKindHoldingTheValue) {
  struct Case {
    const char* name;
    std::string body;
    bool withMethod;
    Json keys;  // null: no template
  };
  // Finding a key takes both its kind and its value: "magasin=3" looks like a store but the tested
  // store is 2, so there is no template. Capitals are accepted in "Magasin_ID" but not in "HIDE".
  const Case cases[] = {
      {"Hiboutik's names",
       "show_tab=synthese_inventaire&mon_emp_stock_physique_affiche=2&ma_date_inventaire_affiche_stats_ini=2024-01-31&methode_valorisation=pamp&masquer_produits_geres_en_stock_hors_stock=1",
       true, Json{{"store", "mon_emp_stock_physique_affiche"}, {"date", "ma_date_inventaire_affiche_stats_ini"}, {"method", "methode_valorisation"}, {"hide", "masquer_produits_geres_en_stock_hors_stock"}}},
      {"other keys by kind and value", "Magasin_ID=2&jour=2024-01-31&prix_mode=pamp&hors_stock=1", true,
       Json{{"store", "Magasin_ID"}, {"date", "jour"}, {"method", "prix_mode"}, {"hide", "hors_stock"}}},
      {"a kind without the value", "magasin=3&jour=2024-01-31&prix=pamp&hide=1", true, Json()},
      {"hide keys are matched in lower case only", "magasin=2&jour=2024-01-31&prix=pamp&HIDE=1", true, Json()},
      {"no method searched without a method selector", "magasin=2&jour=2024-01-31&hide=1", false,
       Json{{"store", "magasin"}, {"date", "jour"}, {"method", nullptr}, {"hide", "hide"}}},
      {"no entries", "", true, Json()},
      // Hiboutik may read the other key: a replay changing ours would give every store this one's figure.
      {"the tested store also under another key",
       "mon_emp_stock_physique_affiche=2&ma_date_inventaire_affiche_stats_ini=2024-01-31&methode_valorisation=pamp&masquer_produits_geres_en_stock_hors_stock=1&emp=2",
       true, Json()},
      {"the tested date also under another key",
       "mon_emp_stock_physique_affiche=2&ma_date_inventaire_affiche_stats_ini=2024-01-31&methode_valorisation=pamp&masquer_produits_geres_en_stock_hors_stock=1&date_fin=2024-01-31",
       true, Json()},
      {"the store's value held by another role's key is that role's",
       "mon_emp_stock_physique_affiche=1&ma_date_inventaire_affiche_stats_ini=2024-01-31&methode_valorisation=pamp&masquer_produits_geres_en_stock_hors_stock=1",
       true, Json{{"store", "mon_emp_stock_physique_affiche"}, {"date", "ma_date_inventaire_affiche_stats_ini"}, {"method", "methode_valorisation"}, {"hide", "masquer_produits_geres_en_stock_hors_stock"}}},
  };
  for (const auto& c : cases) {
    // The last case needs store 1, the same text as its hide value: the hide key already has its
    // role, so it isn't a second store key, unlike "emp=2". The choice hangs on the words "another
    // role" in the case name, so renaming that case changes what it tests.
    const std::string store = std::string(c.name).find("another role") != std::string::npos ? "1" : "2";
    const auto templ = asTemplate(posted(c.body), analysedForm(c.withMethod), valuationRequest(store));
    if (c.keys.is_null()) {
      EXPECT_FALSE(templ) << c.name;
    } else {
      // Stops the test before an empty template is dereferenced below.
      ASSERT_TRUE(templ) << c.name;
      EXPECT_EQ(keysOf(*templ), c.keys) << c.name;
    }
  }
}

TEST(ReplayRequest, OnlyTheFourValuesChangeAndTheOriginIsChecked) {
  // "jeton" belongs to none of the four roles. It must come back in its place with its value,
  // although the space is encoded again as "a+b".
  const auto templ = *asTemplate(posted("jeton=a b&mon_emp_stock_physique_affiche=2&ma_date_inventaire_affiche_stats_ini=2024-01-31&methode_valorisation=pamp&masquer_produits_geres_en_stock_hors_stock=1"),
                                 analysedForm(), valuationRequest());
  // Only the store differs from the tested request, so 2 becomes 7 and the other three values are
  // rewritten unchanged.
  const Json sent = replayRequest(templ, valuationRequest("7"), ORIGIN);
  EXPECT_EQ(sent["method"], "POST");
  EXPECT_EQ(sent["url"], ORIGIN + "/");
  EXPECT_EQ(sent["body"], "jeton=a+b&mon_emp_stock_physique_affiche=7&ma_date_inventaire_affiche_stats_ini=2024-01-31&methode_valorisation=pamp&masquer_produits_geres_en_stock_hors_stock=1");
  EXPECT_EQ(sent["headers"], Json({{"Content-Type", "application/x-www-form-urlencoded"}}));

  // A JSON body is written back as JSON, and the new store stays a text, "7", like the value it
  // replaces.
  const ReplayTemplate json = *asTemplate(posted(R"({"mon_emp_stock_physique_affiche": "2", "ma_date_inventaire_affiche_stats_ini": "2024-01-31", "methode_valorisation": "pamp", "masquer_produits_geres_en_stock_hors_stock": "1"})",
                                 "application/json"),
                          analysedForm(), valuationRequest());
  EXPECT_EQ(Json::parse(replayRequest(json, valuationRequest("7"), ORIGIN)["body"].get<std::string>())["mon_emp_stock_physique_affiche"], "7");

  // With GET the entries move into the address, right after "/stock?" where "old=1" stood, and
  // both the body and its Content-Type go.
  ReplayTemplate get = templ;
  get.observed.method = "GET";
  get.observed.url = ORIGIN + "/stock?old=1#x";
  const Json sentGet = replayRequest(get, valuationRequest("7"), ORIGIN);
  EXPECT_TRUE(sentGet["body"].is_null());
  // Finding the text at position 0 is a prefix test; the rest of the address is not compared.
  EXPECT_EQ(sentGet["url"].get<std::string>().rfind(ORIGIN + "/stock?jeton=a+b&mon_emp_stock_physique_affiche=7", 0), 0u);
  EXPECT_FALSE(sentGet["headers"].contains("Content-Type"));

  // A template keeps the address it was observed at, so the origin has to be checked again at each
  // replay, before anything could be sent elsewhere.
  ReplayTemplate elsewhere = templ;
  elsewhere.observed.url = "https://ailleurs.example/";
  try {
    replayRequest(elsewhere, valuationRequest(), ORIGIN);
    // Without this line a call that returns normally would let the test pass.
    ADD_FAILURE() << "an address off the origin was accepted";
  } catch (const UserError& e) {
    EXPECT_STREQ(e.what(), "Requête hors domaine Hiboutik refusée.");
  }
}

}  // namespace
}  // namespace tolvenar
