/*
 * Pins down two functions: noticeFor, which compares two status readings and yields a notice or
 * nothing, and describe, which turns one finished work into a title, a text and a warning flag.
 * Both tests walk a table of cases, so a new rule is covered by adding a row. The helpers build
 * the inputs in memory; no engine, tray or clock takes part, and the times are plain strings.
 */
#include <gtest/gtest.h>

#include "core/notices.hpp"

namespace tolvenar::connector {
namespace {

// The code is the same 36 characters in each reading, so two readings built here can differ only
// in their finished work.
Status reading(std::optional<FinishedWork> work) {
  Status status;
  status.code = std::string(36, 'a');
  status.lastFinished = std::move(work);
  return status;
}

// The id, the total of 480 and the time are fixed. The counts need not add up to the total: 478
// and 2 do, 1 and 1 do not. Without a message, the expected text can only come from the phase and
// the counts.
FinishedWork route(const std::string& phase, std::int64_t valued, std::int64_t errors, const std::string& message = "") {
  return {"route", "2026-12-mensuelle", phase, {{"valued", valued}, {"errors", errors}, {"total", 480}}, message,
          "2027-01-05T03:12:00.000Z"};
}

// A notice is due only when there is a previous reading and the current finished work differs from
// the one it held. For example, done followed by done gives nothing, while done followed by later
// gives a notice although only the time moved.
TEST(Notices, EachFinishedWorkIsToldOnceAndNoneAtTheTraysStart) {
  const FinishedWork done = route("done", 478, 2);
  // Each variant changes a single field of done (time, phase or id), so a failing row points at
  // the field that the comparison ignores.
  FinishedWork later = done;
  later.time = "2027-01-06T03:12:00.000Z";  // the same route finished again after a retry
  FinishedWork interrupted = done;
  interrupted.phase = "interrupted";
  FinishedWork other = done;
  other.id = "2026-12-rattrapage";
  struct Case {
    const char* name;
    // An absent previous reading is not the same as a reading without finished work: the first
    // keeps an old end silent, the second lets the next end be told.
    std::optional<Status> previous;
    Status current;
    bool told;
  };
  const Case cases[] = {
      {"first reading, work already ended", std::nullopt, reading(done), false},
      {"first reading, nothing ended", std::nullopt, reading(std::nullopt), false},
      {"nothing ended yet", reading(std::nullopt), reading(std::nullopt), false},
      {"ended since the last reading", reading(std::nullopt), reading(done), true},
      {"the same end read again", reading(done), reading(done), false},
      {"the same route ended again later", reading(done), reading(later), true},
      {"the same route in another phase", reading(done), reading(interrupted), true},
      {"another route", reading(done), reading(other), true},
      {"an engine restarted with nothing ended", reading(done), reading(std::nullopt), false},
  };
  for (const Case& c : cases) {
    // Only the presence of a notice is compared here; its wording belongs to the next test.
    EXPECT_EQ(noticeFor(c.previous, c.current).has_value(), c.told) << c.name;
  }
}

TEST(Notices, TextsOfEachEnd) {
  // These wrap the reason inside some interruption messages, and the expected texts contain
  // neither. With "4 erreurs consécutives", the prefix goes, and the reason's full stop and the
  // suffix give way to ", puis reprends la route."
  const std::string protection = "Protection automatique : ";
  const std::string resume = " Reprends la route après correction.";
  struct Case {
    FinishedWork work;
    std::string title;
    std::string text;
    bool warning;
  };
  // French keeps the singular for 0 as well as 1, hence "0 magasin valorisé" but "12 magasins
  // valorisés". The differently worded lost logins of a route must all end in one sentence, while
  // other messages pass through unchanged. An interrupted route with an empty message still gets a
  // text that says where to resume. The two publications share the phase "suspended" and yet need
  // different titles.
  const Case cases[] = {
      {route("done", 478, 2), "Route terminée", "Route terminée : 478 magasins valorisés, 2 erreurs.", false},
      {route("done", 1, 1), "Route terminée", "Route terminée : 1 magasin valorisé, 1 erreur.", false},
      {route("done", 0, 0), "Route terminée", "Route terminée : 0 magasin valorisé, 0 erreur.", false},
      {route("done", 12, 0), "Route terminée", "Route terminée : 12 magasins valorisés, 0 erreur.", false},
      // The lost login, in each of the engine's words for it.
      {route("interrupted", 3, 0, protection + "Session Hiboutik expiree : reconnecte-toi." + resume),
       "Route interrompue", "Session Hiboutik expirée : reconnecte-toi puis reprends la route.", true},
      {route("interrupted", 3, 0,
             protection + "Worker 1 : la session Hiboutik a expiré pendant la navigation." + resume),
       "Route interrompue", "Session Hiboutik expirée : reconnecte-toi puis reprends la route.", true},
      {route("interrupted", 3, 0, protection + "Perte de connexion à Hiboutik." + resume), "Route interrompue",
       "Session Hiboutik expirée : reconnecte-toi puis reprends la route.", true},
      {route("interrupted", 3, 0,
             "Route interrompue : Worker 1 : session Hiboutik expirée. Reconnecte-toi dans la fenêtre Hiboutik.. "
             "Reprise possible."),
       "Route interrompue", "Session Hiboutik expirée : reconnecte-toi puis reprends la route.", true},
      {route("interrupted", 3, 4,
             protection + "4 erreurs consécutives : vérifie la session et la synthèse Hiboutik." + resume),
       "Route interrompue", "4 erreurs consécutives : vérifie la session et la synthèse Hiboutik, puis reprends la route.",
       true},
      {route("interrupted", 3, 0, "Route interrompue. Les magasins validés restent enregistrés ; reprise possible."),
       "Route interrompue", "Route interrompue. Les magasins validés restent enregistrés ; reprise possible.", true},
      {route("interrupted", 3, 0, "Route interrompue : Chrome ne répond plus. Reprise possible."), "Route interrompue",
       "Route interrompue : Chrome ne répond plus. Reprise possible.", true},
      {route("interrupted", 0, 0), "Route interrompue", "Route interrompue : reprends-la depuis la page Valorisation.",
       true},
      {{"collecte", "2026-12-20T10:00:00.000Z", "interrupted", {}, "Session Hiboutik expirée.", "t"},
       "Collecte annuelle interrompue", "Session Hiboutik expirée.", true},
      {{"collecte", "p", "done", {{"done", 4}}, "Collecte terminée · 0 année(s) sans données", "t"},
       "Collecte annuelle terminée", "Collecte terminée · 0 année(s) sans données", false},
      {{"publication", "quota", "suspended", {}, "Publication suspendue : Supabase (429) : quota · données locales conservées.",
        "t"},
       "Publication suspendue", "Publication suspendue : Supabase (429) : quota · données locales conservées.", true},
      {{"publication", "locale", "suspended", {}, "Publication locale : disque plein", "t"}, "Publication en échec",
       "Publication locale : disque plein", true},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const Case& c : cases) {
    const Notice notice = describe(c.work);
    EXPECT_EQ(notice.title, c.title) << c.work.message;
    EXPECT_EQ(notice.text, c.text) << c.work.message;
    EXPECT_EQ(notice.warning, c.warning) << c.work.message;
  }
}

}  // namespace
}  // namespace tolvenar::connector
