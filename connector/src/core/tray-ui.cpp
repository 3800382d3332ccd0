/*
 * Builds the texts the notification icon shows: its context menu, the tooltip and balloon for a
 * phase, and the state report. Each function works from its arguments alone and keeps nothing
 * between calls.
 */
#include "core/tray-ui.hpp"

namespace tolvenar::connector {

std::vector<MenuItem> menuItems(const std::string& phaseWord) {
  // Position and id are independent: RENEW_CODE is 9 yet sits fifth, so identify a choice by its
  // id. The title and separators carry NONE.
  return {
      {NONE, MF_GRAYED_FLAG, "Tolvenar · " + phaseWord},
      {NONE, MF_SEPARATOR_FLAG, ""},
      {OPEN_PORTAL, MF_STRING_FLAG, "Ouvrir Espace Tolvenar"},
      {COPY_CODE, MF_STRING_FLAG, "Copier le code de liaison"},
      {RENEW_CODE, MF_STRING_FLAG, "Renouveler le code de liaison"},
      {STATE_REPORT, MF_STRING_FLAG, "État du connecteur"},
      {OPEN_LOGS, MF_STRING_FLAG, "Ouvrir les journaux"},
      {RESTART, MF_STRING_FLAG, "Redémarrer le moteur"},
      {NONE, MF_SEPARATOR_FLAG, ""},
      {AUTOSTART_ON, MF_STRING_FLAG, "Activer le démarrage automatique"},
      {AUTOSTART_OFF, MF_STRING_FLAG, "Désactiver le démarrage automatique"},
      {NONE, MF_SEPARATOR_FLAG, ""},
      {QUIT, MF_STRING_FLAG, "Quitter"},
  };
}

PhaseDisplay phaseDisplay(const Snapshot& now) {
  // Phases other than the three tested below change the tooltip without a balloon.
  PhaseDisplay display{"Tolvenar — " + now.phase, std::nullopt};
  if (now.phase == phase::READY) {
    display.balloon = "Connecteur prêt. Clic droit pour ouvrir Tolvenar automatiquement.";
  } else if (now.phase == phase::INSTALLING || now.phase == phase::FAILED) {
    display.balloon = now.detail;
  }
  return display;
}

std::string stateReport(const Snapshot& now, const Result<Status>& status) {
  std::string text = "Version 3.4.13 — " + now.phase + "\n\n";
  const auto* answer = std::get_if<Status>(&status);
  // Without an answer from the engine the report falls back on the snapshot's detail; the text
  // inside the Failure is not shown.
  if (!answer) return text + now.detail;
  text += "Connecteur disponible.";
  if (answer->busy) text += "\nCollecte ou synchronisation en cours.";
  text += answer->connected ? "\nSupabase connecté." : "\nSupabase non connecté.";
  return text;
}

}  // namespace tolvenar::connector
