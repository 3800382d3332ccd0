/*
 * Checks the texts and menu entries that the tray shows, without opening a window. Each test hands
 * plain values, such as a phase word, a Snapshot or a Status, to one function and compares what
 * comes back. The expected strings are exact, so a change of wording or version number has to be
 * made here too.
 */
#include "core/tray-ui.hpp"

#include <gtest/gtest.h>

namespace tolvenar::connector {
namespace {

TEST(TrayUi, MenuHasThirteenPositionsAndNineCommands) {
  const auto items = menuItems(phase::READY);
  ASSERT_EQ(items.size(), 13u);
  EXPECT_EQ(items[0].text, "Tolvenar · prêt");
  EXPECT_EQ(items[0].flags, MF_GRAYED_FLAG);
  std::vector<unsigned> ids;
  for (const auto& item : items) {
    // Keeps only plain entries, which drops the grayed title and three others: 13 - 9 = 4. The
    // order counts as well, with id 9 in third place.
    if (item.flags == MF_STRING_FLAG) ids.push_back(item.id);
  }
  EXPECT_EQ(ids, (std::vector<unsigned>{1, 2, 9, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(items[12].text, "Quitter");
}

TEST(TrayUi, BalloonsFollowThePhases) {
  struct Case {
    std::string phaseWord;
    std::string detail;
    std::optional<std::string> balloon;
  };
  // A detail alone does not raise a balloon: the starting phase has one and still expects none.
  const Case cases[] = {
      {phase::READY, "", "Connecteur prêt. Clic droit pour ouvrir Tolvenar automatiquement."},
      {phase::FAILED, "Moteur absent. Relance l'installateur.", "Moteur absent. Relance l'installateur."},
      {phase::INSTALLING, "Installation…", "Installation…"},
      {phase::STARTING, "Démarrage du moteur", std::nullopt},
      {phase::QUITTING, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto display = phaseDisplay(Snapshot{c.phaseWord, c.detail, ""});
    EXPECT_EQ(display.tip, "Tolvenar — " + c.phaseWord);
    EXPECT_EQ(display.balloon, c.balloon) << c.phaseWord;
  }
}

TEST(TrayUi, StateReport) {
  const Snapshot failed{phase::FAILED, "Moteur arrêté. Consulte les journaux ou redémarre le moteur.", ""};
  // In the failed phase the snapshot's detail is reported and the request's own failure, "Moteur
  // non démarré", is left out.
  EXPECT_EQ(stateReport(failed, Failure{"Moteur non démarré"}),
            "Version 3.4.13 — erreur\n\nMoteur arrêté. Consulte les journaux ou redémarre le moteur.");
  const Snapshot ready{phase::READY, "", "t"};
  Status busy;
  busy.busy = true;
  EXPECT_EQ(stateReport(ready, busy),
            "Version 3.4.13 — prêt\n\nConnecteur disponible.\nCollecte ou synchronisation en cours.\nSupabase non connecté.");
  Status connected;
  connected.connected = true;
  EXPECT_EQ(stateReport(ready, connected), "Version 3.4.13 — prêt\n\nConnecteur disponible.\nSupabase connecté.");
}

}  // namespace
}  // namespace tolvenar::connector
