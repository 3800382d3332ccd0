#include "core/notices.hpp"

#include <algorithm>
#include <cctype>

namespace tolvenar::connector {

namespace {

bool sameWork(const FinishedWork& a, const FinishedWork& b) {
  return a.kind == b.kind && a.id == b.id && a.phase == b.phase && a.time == b.time;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool followedBy(const std::string& text, const std::string& first, const std::string& then) {
  const auto at = text.find(first);
  return at != std::string::npos && text.find(then, at + first.size()) != std::string::npos;
}

// The engine's own reading of a lost Hiboutik login, on the words its messages carry.
bool lostLogin(const std::string& message) {
  const std::string text = lower(message);
  return followedBy(text, "session", "expir") || text.find("reconnecte") != std::string::npos ||
         followedBy(text, "connexion", "hiboutik") || text.find("page stock ou session") != std::string::npos;
}

std::int64_t count(const FinishedWork& work, const std::string& name) {
  const auto found = work.counts.find(name);
  return found == work.counts.end() ? 0 : found->second;
}

// French puts 0 and 1 in the singular.
std::string counted(std::int64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n > 1 ? many : one);
}

Notice routeNotice(const FinishedWork& work) {
  if (work.phase == "done") {
    return {"Route terminée",
            "Route terminée : " + counted(count(work, "valued"), "magasin valorisé", "magasins valorisés") + ", " +
                counted(count(work, "errors"), "erreur", "erreurs") + ".",
            false};
  }
  const std::string title = "Route interrompue";
  if (work.message.find("4 erreurs consécutives") != std::string::npos) {
    return {title, "4 erreurs consécutives : vérifie la session et la synthèse Hiboutik, puis reprends la route.", true};
  }
  if (lostLogin(work.message)) return {title, "Session Hiboutik expirée : reconnecte-toi puis reprends la route.", true};
  if (work.message.empty()) return {title, "Route interrompue : reprends-la depuis la page Valorisation.", true};
  return {title, work.message, true};
}

}  // namespace

Notice describe(const FinishedWork& work) {
  if (work.kind == "route") return routeNotice(work);
  if (work.kind == "collecte") {
    if (work.phase == "interrupted") {
      return {"Collecte annuelle interrompue",
              work.message.empty() ? "Collecte annuelle interrompue : reprends-la depuis la page Commercial." : work.message,
              true};
    }
    return {"Collecte annuelle terminée", work.message.empty() ? "Collecte annuelle terminée." : work.message, false};
  }
  if (work.kind == "publication") {
    return {work.id == "locale" ? "Publication en échec" : "Publication suspendue",
            work.message.empty() ? "Publication suspendue : données locales conservées." : work.message, true};
  }
  if (work.kind == "planification") {
    return {"Route automatique", work.message.empty() ? "Route automatique : voir la page Valorisation." : work.message,
            work.phase != "launched"};
  }
  return {"Connecteur Tolvenar", work.message.empty() ? "Un traitement s’est terminé." : work.message, false};
}

std::optional<Notice> noticeFor(const std::optional<Status>& previous, const Status& current) {
  if (!previous || !current.lastFinished) return std::nullopt;
  if (previous->lastFinished && sameWork(*previous->lastFinished, *current.lastFinished)) return std::nullopt;
  return describe(*current.lastFinished);
}

}  // namespace tolvenar::connector
