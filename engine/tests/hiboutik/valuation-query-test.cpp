/*
 * Checks how a Hiboutik stock valuation request is timed and recognised among the requests a
 * browser sends. The helpers build one scan of the report form and one valuation request that
 * agree with each other, and the cases start from these. A captured request first goes through
 * readRequestData, which reduces it to a method and name/value entries; isCandidateRequest and
 * matchesFormSubmission then judge that result. The waiting limit and the FIFO test stand apart:
 * they depend on the chosen method and its label, not on captured traffic.
 */
#include "hiboutik/valuation-query.hpp"

#include <gtest/gtest.h>

namespace tolvenar {
namespace {

using std::chrono::milliseconds;

// No trailing slash, since the cases append their own path to it.
const std::string ORIGIN = "https://lissombre.hiboutik.com";

// Only the text of the first option varies. Its value stays "fifo", so a case can show that the
// label decides and not the value.
Json methodField(const char* fifoText = "FIFO") {
  Json options = Json::array();
  options.push_back(Json{{"value", "fifo"}, {"text", fifoText}});
  options.push_back(Json{{"value", "pamp"}, {"text", "Prix d'achat moyen"}});
  return Json{{"tag", "select"}, {"name", "methode_valorisation"}, {"id", "methode_valorisation"}, {"options", options}};
}

// The store selector has an id that differs from its name, which lets a case submit the store
// under either one.
Json analysedScan() {
  Json fields = Json::object();
  fields["stock"] = Json{{"tag", "select"}, {"name", "mon_emp_stock_physique_affiche"}, {"id", "emp"}};
  fields["date"] = Json{{"tag", "input"}, {"name", "ma_date_inventaire_affiche_stats_ini"}, {"id", ""}};
  fields["method"] = methodField();
  fields["hide"] = Json{{"tag", "select"}, {"name", "masquer_produits_geres_en_stock_hors_stock"}, {"id", ""}};
  return fields;
}

// Built anew at each call, so a case may reset a part of the form without touching the others.
StockForm analysedForm() { return readStockForm(analysedScan()); }

// Agrees with analysedForm: "fifo" is the value of one of its method options, and the store and
// date are those the matching bodies carry.
ValuationRequest valuationRequest() {
  ValuationRequest request;
  request.storeId = "2";
  request.date = "2024-01-31";
  request.method = "fifo";
  request.hide = "1";
  request.storeIds = {"2"};
  return request;
}

// Without ct the Content-Type header is absent, which is not the same case as a header with an
// unknown type.
Json browserRequest(const std::string& method, const std::string& url, const std::string& ct = "") {
  Json r = Json{{"method", method}, {"url", url}, {"headers", Json::object()}};
  if (!ct.empty()) r["headers"]["Content-Type"] = ct;
  return r;
}

TEST(WaitingLimit, NinetySecondsWithoutFifoAndTheEnvironmentBetween5And120MinutesWithIt) {
  struct Case {
    bool fifo;
    std::optional<std::string> env;
    milliseconds limit;
  };
  // The environment value is in minutes and counts from 5 to 120, both ends included. Fractions
  // are accepted: "7.5" gives 7.5 x 60,000 = 450,000 ms. A value out of range, such as "3" or
  // "120.01", or one that is not wholly a number, such as "40min", falls back to 25 minutes.
  // Blanks around the number are ignored. Without FIFO the value has no effect: "40" still gives
  // 90,000 ms.
  const Case cases[] = {
      {false, std::nullopt, milliseconds(90000)}, {false, "40", milliseconds(90000)},
      {true, std::nullopt, milliseconds(25 * 60000)}, {true, "3", milliseconds(25 * 60000)},
      {true, "200", milliseconds(25 * 60000)},    {true, "quarante", milliseconds(25 * 60000)},
      {true, "", milliseconds(25 * 60000)},       {true, "40min", milliseconds(25 * 60000)},
      {true, "40", milliseconds(40 * 60000)},     {true, " 40 ", milliseconds(40 * 60000)},
      {true, "5", milliseconds(5 * 60000)},       {true, "120", milliseconds(120 * 60000)},
      {true, "7.5", milliseconds(450000)},        {true, "120.01", milliseconds(25 * 60000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(waitingLimit(c.fifo, c.env).count(), c.limit.count()) << c.fifo << " '" << c.env.value_or("(absent)") << "'";
  }
}

TEST(IsFifo, FromTheTextOfTheChosenMethodOption) {
  struct Case {
    const char* text;
    bool fifo;
  };
  // "fifo" must stand as a whole word, in either case, hence the refusal of "Prix FIFOX". The
  // spelled-out names pass with repeated blanks or a tab between words, with or without accents,
  // and in capitals.
  const Case cases[] = {{"FIFO", true},
                        {"Valorisation fifo (stock)", true},
                        {"First In  First\tOut", true},
                        {"Premier entre, premier sorti", true},
                        {"PREMIER ENTRÉ, PREMIER SORTI", true},
                        {"Prix FIFOX", false},
                        {"Prix d'achat moyen", false}};
  for (const auto& c : cases) {
    Json fields = analysedScan();
    fields["method"] = methodField(c.text);
    EXPECT_EQ(isFifo(readStockForm(fields), valuationRequest()), c.fifo) << c.text;
  }
  // The request's method picks the option whose label is read: "pamp" leads to "Prix d'achat
  // moyen", although the form also offers FIFO.
  ValuationRequest pamp = valuationRequest();
  pamp.method = "pamp";
  EXPECT_FALSE(isFifo(analysedForm(), pamp));
  // With no method control there is no label to look up, so the answer is false even though the
  // request still says "fifo".
  StockForm noMethod = analysedForm();
  noMethod.method.reset();
  EXPECT_FALSE(isFifo(noMethod, valuationRequest()));
}

TEST(ReadRequestData, QueryJsonScalarsOrFormBodyByContentType) {
  // The method comes out in capitals, %20 and + both decode to a blank, and the part after # is
  // dropped: "a%20b+c#x" gives "a b c".
  const auto get = readRequestData(browserRequest("get", ORIGIN + "/stock?date=2024-01-31&magasin=a%20b+c#x"), std::nullopt);
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.entries, (std::vector<std::pair<std::string, std::string>>{{"date", "2024-01-31"}, {"magasin", "a b c"}}));

  // Scalars become text in the order of the body, and 3.0 loses its empty fraction to give "3".
  // The list, the object and the null leave no entry.
  const auto json = readRequestData(browserRequest("POST", ORIGIN + "/", "application/json; charset=utf-8"),
                                    R"({"store": 2, "ok": true, "price": 1.5, "whole": 3.0, "list": [1], "sub": {}, "t": "x", "n": null})");
  EXPECT_TRUE(json.isJson);
  EXPECT_EQ(json.entries, (std::vector<std::pair<std::string, std::string>>{
                              {"store", "2"}, {"ok", "true"}, {"price", "1.5"}, {"whole", "3"}, {"t", "x"}}));

  // The Content-Type alone does not make a request JSON: when the body does not parse, isJson
  // stays false and there are no entries.
  const auto broken = readRequestData(browserRequest("POST", ORIGIN + "/", "application/json"), "{store");
  EXPECT_FALSE(broken.isJson);
  EXPECT_TRUE(broken.entries.empty());

  // No Content-Type here, and the body is still read as a form.
  Json withHeaders = browserRequest("POST", ORIGIN + "/");
  withHeaders["headers"]["X-Requested-With"] = "XMLHttpRequest";
  withHeaders["headers"]["X-CSRF-Token"] = "abc";
  const auto form = readRequestData(withHeaders, "show_tab=synthese_inventaire&mon_emp_stock_physique_affiche=2");
  EXPECT_EQ(form.entries.size(), 2u);
  EXPECT_EQ(form.xRequestedWith, "XMLHttpRequest");
  EXPECT_EQ(form.csrf, "abc");
  EXPECT_EQ(readRequestData(browserRequest("POST", ORIGIN + "/", "application/x-www-form-urlencoded"), "a=1").entries.size(), 1u);
  // A multipart body is not decoded, so it yields nothing to match on.
  EXPECT_TRUE(readRequestData(browserRequest("POST", ORIGIN + "/", "multipart/form-data; boundary=x"), "a=1").entries.empty());
}

TEST(IsCandidateRequest, PostsOnTheOriginOrReportGets) {
  struct Case {
    const char* method;
    std::string url;
    bool candidate;
  };
  // A POST qualifies by its origin alone. A GET must also carry a sign of the report in its URL:
  // the two /ajax queries pass, in spite of their capitals, while /stock/page does not. A PUT is
  // out even with a query that names the stock.
  const Case cases[] = {{"POST", ORIGIN + "/", true},
                        {"POST", "https://ailleurs.example/", false},
                        {"GET", ORIGIN + "/", false},
                        {"GET", ORIGIN + "/ajax?tab=Synthese", true},
                        {"GET", ORIGIN + "/ajax?d=DATE", true},
                        {"GET", ORIGIN + "/stock/page", false},
                        {"PUT", ORIGIN + "/?stock=1", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(isCandidateRequest(readRequestData(browserRequest(c.method, c.url), std::nullopt), ORIGIN), c.candidate) << c.url;
  }
}

TEST(MatchesFormSubmission, StoreAndDateRequiredMethodAndHideWhenCarried) {
  struct Case {
    const char* name;
    std::string body;
    bool matches;
  };
  // Store and date must both be present and equal; method and hide are compared only when the body
  // carries them. If the store comes under both the id and the name, the first entry decides:
  // emp=3 followed by the name with 2 is refused, although the second agrees.
  const Case cases[] = {
      {"every control", "show_tab=synthese_inventaire&mon_emp_stock_physique_affiche=2&ma_date_inventaire_affiche_stats_ini=2024-01-31&methode_valorisation=fifo&masquer_produits_geres_en_stock_hors_stock=1", true},
      {"store and date only", "mon_emp_stock_physique_affiche=2&ma_date_inventaire_affiche_stats_ini=2024-01-31", true},
      {"store by the selector's id", "emp=2&ma_date_inventaire_affiche_stats_ini=2024-01-31", true},
      {"first store entry decides", "emp=3&mon_emp_stock_physique_affiche=2&ma_date_inventaire_affiche_stats_ini=2024-01-31", false},
      {"another store", "mon_emp_stock_physique_affiche=3&ma_date_inventaire_affiche_stats_ini=2024-01-31", false},
      {"another date", "mon_emp_stock_physique_affiche=2&ma_date_inventaire_affiche_stats_ini=2024-02-29", false},
      {"no date", "mon_emp_stock_physique_affiche=2", false},
      {"no store", "ma_date_inventaire_affiche_stats_ini=2024-01-31", false},
      {"another method", "mon_emp_stock_physique_affiche=2&ma_date_inventaire_affiche_stats_ini=2024-01-31&methode_valorisation=pamp", false},
      {"another hide", "mon_emp_stock_physique_affiche=2&ma_date_inventaire_affiche_stats_ini=2024-01-31&masquer_produits_geres_en_stock_hors_stock=0", false},
      {"the section post", "show_tab=synthese_inventaire", false},
      {"no entries", "", false},
  };
  for (const auto& c : cases) {
    const auto data = readRequestData(browserRequest("POST", ORIGIN + "/"), c.body);
    EXPECT_EQ(matchesFormSubmission(data, analysedForm(), valuationRequest(), ORIGIN), c.matches) << c.name;
  }
  // The same body as the accepted "store and date only" case, so the origin alone causes the
  // refusal.
  const auto elsewhere = readRequestData(browserRequest("POST", "https://ailleurs.example/"),
                                         "mon_emp_stock_physique_affiche=2&ma_date_inventaire_affiche_stats_ini=2024-01-31");
  EXPECT_FALSE(matchesFormSubmission(elsewhere, analysedForm(), valuationRequest(), ORIGIN));
  // The path plays no part, as /api matches like /. readRequestData has already turned the number
  // 2 into "2" when the store is compared.
  const auto json = readRequestData(browserRequest("POST", ORIGIN + "/api", "application/json"),
                                    R"({"mon_emp_stock_physique_affiche": 2, "ma_date_inventaire_affiche_stats_ini": "2024-01-31"})");
  EXPECT_TRUE(matchesFormSubmission(json, analysedForm(), valuationRequest(), ORIGIN)) << "numbers compare as text";
}

}  // namespace
}  // namespace tolvenar
