/*
 * Checks that validate() refuses a valuation request which doesn't fit the form last passed to
 * analysed(). A good request is first tried with no form, then varied one case at a time against a
 * form with known options, and last against a form without a method selector. failure() gives the
 * message of the first rule broken, so the cases also fix the order of the rules.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "hiboutik/hiboutik.hpp"
#include "hiboutik/stock-navigation.hpp"
#include "util/errors.hpp"

namespace tolvenar {
namespace {

// A request names the value of an option, such as "fifo", and not its text, "FIFO".
Json control(const char* name, std::vector<std::pair<std::string, std::string>> options) {
  Json c = {{"tag", "select"}, {"name", name}, {"id", ""}, {"index", 0}, {"type", "select-one"}, {"label", ""}, {"value", ""}};
  // Set before the loop so that a control without options still has an empty list.
  c["options"] = Json::array();
  for (const auto& [value, text] : options) c["options"].push_back({{"value", value}, {"text", text}});
  return c;
}

// As the API reads a request: values as texts, stores from a list only.
ValuationRequest typed(const Json& request) {
  ValuationRequest out;
  // An absent field becomes an empty text here, so it is left to validate() to refuse it.
  out.date = scalarText(request.value("date", Json())).value_or("");
  out.method = scalarText(request.value("method", Json())).value_or("");
  out.hide = scalarText(request.value("hide", Json())).value_or("");
  const Json ids = request.value("storeIds", Json());
  // Anything but a list leaves storeIds empty, which is why the bare text "12" gets the same
  // message as no store at all.
  if (ids.is_array()) {
    for (const Json& id : ids) out.storeIds.push_back(scalarText(id).value_or(""));
  }
  return out;
}

// An empty result means that the request was accepted.
std::string failure(const Hiboutik& hiboutik, const Json& request) {
  try {
    validate(hiboutik, typed(request));
    return "";
  } catch (const UserError& e) {
    return e.what();
  }
}

TEST(Validate, RulesInOrderAgainstTheAnalysedForm) {
  boost::asio::io_context io;
  // The context is needed to build the object but is never run.
  Hiboutik hiboutik(io, HiboutikOptions{"https://compte.example.fr/", {}, {}});
  // The number 7 becomes the text "7" in typed() and so matches the form's option. 29 February
  // exists in 2024, while the same day in 2023 is one of the refused cases.
  const Json good = {{"date", "2024-02-29"}, {"storeIds", {"12", 7}}, {"method", "fifo"}, {"hide", "1"}};
  // Even a good request is refused until a form has been analysed, since there are no options to
  // compare it with.
  EXPECT_EQ(failure(hiboutik, good), "Analyse la page Hiboutik avant de lancer un test.");

  hiboutik.analysed(nullptr, readStockForm({
      {"url", "https://compte.example.fr/"},
      {"stock", control("mon_emp_stock_physique_affiche", {{"all", "Tous"}, {"12", "Ostrel 1"}, {"7", "Lissombre"}})},
      {"date", {{"tag", "input"}, {"name", "ma_date_inventaire_affiche_stats_ini"}, {"value", "2024-01-31"}, {"options", Json::array()}}},
      {"method", control("methode", {{"fifo", "FIFO"}, {"pamp", "Prix d'achat"}})},
      {"hide", control("masquer_produits_geres_en_stock_hors_stock", {{"1", "Oui"}, {"0", "Non"}})},
      {"canSubmit", true}}));
  struct Case {
    const char* what;
    Json change;
    const char* error;
  };
  // One unknown store refuses the whole request, even beside a known one. The last case breaks the
  // date and the store rule together and must report the date.
  const Case cases[] = {
      {"valid", Json::object(), ""},
      {"all-stores entry", {{"storeIds", {"all"}}}, ""},
      {"not a day", {{"date", "2023-02-29"}}, "Date invalide : format AAAA-MM-JJ requis."},
      {"month 13", {{"date", "2024-13-01"}}, "Date invalide : format AAAA-MM-JJ requis."},
      {"format", {{"date", "29/02/2024"}}, "Date invalide : format AAAA-MM-JJ requis."},
      {"no stores", {{"storeIds", Json::array()}}, "Sélectionne au moins un magasin reconnu par Hiboutik."},
      {"unknown store", {{"storeIds", {"12", "99"}}}, "Sélectionne au moins un magasin reconnu par Hiboutik."},
      {"stores not a list", {{"storeIds", "12"}}, "Sélectionne au moins un magasin reconnu par Hiboutik."},
      {"unknown method", {{"method", "lifo"}}, "Méthode de valorisation inconnue."},
      {"unknown hide", {{"hide", "peut-être"}}, "Option produits hors stock inconnue."},
      {"date before store", {{"date", "x"}, {"storeIds", Json::array()}}, "Date invalide : format AAAA-MM-JJ requis."},
  };
  for (const auto& c : cases) {
    Json request = good;
    // update() replaces a whole field, so a changed storeIds takes the place of the good list
    // instead of adding to it.
    request.update(c.change);
    EXPECT_EQ(failure(hiboutik, request), c.error) << c.what;
  }
  // Without a method selector the method is not checked.
  StockForm withoutMethod = *hiboutik.stockForm();
  withoutMethod.method.reset();
  hiboutik.analysed(nullptr, withoutMethod);
  Json request = good;
  request["method"] = "n’importe";
  EXPECT_EQ(failure(hiboutik, request), "");
}

}  // namespace
}  // namespace tolvenar
