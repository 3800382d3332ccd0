/*
 * Decides whether a snapshot of the page can be used and words the reason when it can't. explain
 * repeats ready's presence tests but not its position test, so its last answer covers whatever is
 * left, even a snapshot that ready accepts.
 */
#include "report/annual-page.hpp"

#include <array>

namespace tolvenar {

bool ready(const AnnualSnapshot& snap) {
  if (!snap.annualHeading || snap.login || !snap.store || !snap.year || !snap.month || !snap.type || !snap.button) {
    return false;
  }
  // Two filters matched to one list share a position: store and type both at 2 make the page
  // unusable, though no field is missing.
  const std::array<int, 4> positions = {snap.store->i, snap.year->i, snap.month->i, snap.type->i};
  for (std::size_t a = 0; a < positions.size(); ++a) {
    for (std::size_t b = a + 1; b < positions.size(); ++b) {
      if (positions[a] == positions[b]) return false;
    }
  }
  return true;
}

std::string explain(const AnnualSnapshot& snap) {
  if (snap.login) return "session Hiboutik non connectée";
  if (!snap.annualHeading) return "titre Synthèses / Annuelle non détecté";
  std::string missing;
  const auto name = [&](bool absent, const char* what) {
    if (!absent) return;
    if (!missing.empty()) missing += ", ";
    missing += what;
  };
  name(!snap.store, "point de vente");
  name(!snap.year, "année");
  name(!snap.month, "à partir de");
  name(!snap.type, "type");
  name(!snap.button, "Valider");
  if (!missing.empty()) {
    return "champs non reconnus : " + missing + " (" + std::to_string(snap.diagnostics.selects) + " listes, " +
           std::to_string(snap.diagnostics.buttons) + " bouton(s) Valider)";
  }
  return "formulaire ambigu";
}

}  // namespace tolvenar
