/*
 * Checks how text and exceptions are judged to mean that another inventory or valuation is
 * running. Wordings in English and French, with markup, odd spacing or missing accents, go through
 * isInventoryBusy, which also takes exceptions and exception pointers. isInventoryBusyAnswer is
 * tried on whole response bodies, where the wording may sit inside JSON strings.
 * assertInventoryAvailable turns the same verdict into an InventoryBusyError or returns quietly.
 * The negative lists matter as much as the positive ones, because a false match would refuse a
 * good report.
 */
#include "report/inventory-busy.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tolvenar {
namespace {

TEST(IsInventoryBusy, EnglishWordings) {
  for (const char* text : {
           "An inventory process is already running",
           "AN INVENTORY PROCESS IS ALREADY RUNNING.",
           "Error: an   inventory\n\tprocess\r\n is already running",
           "Inventory already in progress",
           "inventory is already in progress",
           "A stock valuation is already running",
           "Another stock inventory is already running",
       }) {
    EXPECT_TRUE(isInventoryBusy(std::string_view(text))) << text;
  }
}

TEST(IsInventoryBusy, FrenchWordingsWithOrWithoutAccents) {
  for (const char* text : {
           "Une valorisation est déjà en cours",
           "Un inventaire est déjà en cours",
           "Un processus d'inventaire est deja en cours",
           "un traitement d’inventaire déja en cours",
           "Une valorisation de stock est dejà en cours",
           "UN TRAITEMENT EST DÉJÀ EN COURS",
           "Inventaire déjà en cours",
           "valorisation deja\nen cours",
           "Une valorisation est\u00a0déjà\u202fen cours",  // no-break spaces are white space
       }) {
    EXPECT_TRUE(isInventoryBusy(std::string_view(text))) << text;
  }
}

TEST(IsInventoryBusy, MarkupAroundTheWordsCounts) {
  for (const char* text : {
           "<div class=\"alert\">An inventory process is already running</div>",
           "An&nbsp;inventory&#160;process is already running",
           "An <b>inventory</b>\n<i>process</i> is already running",
           "{\"error\":\"An inventory process is already running\"}",
           "<table><tr><td>1</td></tr></table><p>Une valorisation est déjà en cours</p>",
           "1 < 2 : an inventory process is already running",  // a lone < is text, not a tag
       }) {
    EXPECT_TRUE(isInventoryBusy(std::string_view(text))) << text;
  }
}

// Several texts are near misses: "Une valorisation est en cours" lacks "déjà", "déjàen cours"
// lacks the space between the words, and "was already running" is in the past tense. Loosening a
// pattern must keep them all false.
TEST(IsInventoryBusy, OrdinaryPagesAndErrorsAreNotBusy) {
  for (const char* text : {
           "",
           "Hiboutik HTTP 500.",
           "Tableau de valorisation introuvable : impossible de certifier le montant.",
           "Session expirée",
           "Inventaire terminé",
           "Aucune donnée",
           "Une valorisation est en cours",
           "inventaire déjàen cours",
           "An inventory process was already running",
           // Scripts and styles never count, whatever their case or line breaks.
           "<script>\nvar m = 'An inventory process is already running';\n</script><p>Rapport</p>",
           "<SCRIPT type=\"text/javascript\">alert('Inventaire déjà en cours')</Script >ok",
           "<style>/* Une valorisation est déjà en cours */</style>ok",
           // An unclosed script runs to the end, as the browser reads it.
           "<p>Rapport</p><script>var m = 'An inventory process is already running';",
       }) {
    EXPECT_FALSE(isInventoryBusy(std::string_view(text))) << text;
  }
}

TEST(IsInventoryBusy, ErrorsByCodeOrByMessage) {
  // "autre texte" and "x" match no wording, so these two errors are recognised by their type or
  // code. The runtime_error below has no code and is recognised by its message alone.
  EXPECT_TRUE(isInventoryBusy(InventoryBusyError("autre texte")));
  EXPECT_TRUE(isInventoryBusy(UserError("x", 400, "HIBOUTIK_INVENTORY_BUSY")));
  EXPECT_TRUE(isInventoryBusy(std::runtime_error("Hiboutik: An inventory process is already running")));
  EXPECT_FALSE(isInventoryBusy(UserError("Hiboutik HTTP 500.", 400, "AUTRE")));
  EXPECT_FALSE(isInventoryBusy(std::runtime_error("net::ERR_CONNECTION_REFUSED")));
  EXPECT_TRUE(isInventoryBusy(std::make_exception_ptr(InventoryBusyError())));
  // A thrown int carries neither code nor message, and a null exception_ptr holds nothing to
  // rethrow. Both must answer false.
  EXPECT_FALSE(isInventoryBusy(std::make_exception_ptr(42)));
  EXPECT_FALSE(isInventoryBusy(std::exception_ptr()));
}

TEST(IsInventoryBusyAnswer, ReadsTheRawBodyAndEveryDecodedTextOfItsJson) {
  const struct {
    const char* body;
    bool busy;
  } cases[] = {
      {R"({"status":"error","error":"Un inventaire est d\u00e9j\u00e0 en cours"})", true},
      {R"({"data":{"messages":["ok","Une valorisation est d\u00e9j\u00e0 en cours"]}})", true},
      {R"([{"html":"<p>An inventory process is\nalready running</p>"}])", true},
      {"<p>An inventory process is already running</p>", true},
      {R"({"status":"error","error_code":"inventory_busy"})", false},
      {R"({"data":{"html":"<table><tr><td>1</td></tr></table>"}})", false},
      {R"({"broken": "d\u00e9j\u00e0 en cours")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isInventoryBusyAnswer(c.body), c.busy) << c.body;
  // A sender's deep nesting is walked to a bound, without recursion.
  const std::string deep = std::string(100000, '[') + "\"d\\u00e9j\\u00e0\"" + std::string(100000, ']');
  // The innermost text, "déjà", is no busy wording, so false is the right answer at any depth.
  // What this proves is that 100000 nested arrays do not exhaust the stack.
  EXPECT_FALSE(isInventoryBusyAnswer(deep));
}

TEST(AssertInventoryAvailable, ThrowsANewBusyErrorWithTheDefaultMessage) {
  // The unary plus turns each lambda into a plain function pointer. Without it the two lambdas
  // would have different types and the braced list could not be deduced.
  for (const auto& attempt : {
           +[] { assertInventoryAvailable(std::string_view("Un inventaire est déjà en cours")); },
           +[] { assertInventoryAvailable(InventoryBusyError("texte du moteur")); },
       }) {
    try {
      attempt();
      ADD_FAILURE() << "not thrown";
    } catch (const InventoryBusyError& e) {
      // The second attempt passes an error saying "texte du moteur", yet the default message is
      // expected: the caught error is a new one, not the argument thrown again.
      EXPECT_STREQ(e.what(), "Hiboutik occupé : une autre valorisation est déjà en cours.");
      EXPECT_EQ(e.code(), "HIBOUTIK_INVENTORY_BUSY");
    }
  }
  EXPECT_NO_THROW(assertInventoryAvailable(std::string_view("Rapport de stock")));
  EXPECT_NO_THROW(assertInventoryAvailable(std::runtime_error("Hiboutik HTTP 502.")));
}

}  // namespace
}  // namespace tolvenar
