/*
 * Checks that a filesystem error becomes a French sentence the user can act on, and a problem kind
 * the code can test. The first test runs a table of error codes, from POSIX and from a stand-alone
 * category named "windows", through userMessage and expects the same sentence for the same
 * problem. The second covers errors with two paths, a caller's own closing advice, and exceptions
 * that do not come from the filesystem.
 */
#include "util/file-failure.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tolvenar {
namespace {

namespace fs = std::filesystem;

// Windows' codes as the platform layer carries them, under the same category name.
class WindowsCodes final : public std::error_category {
 public:
  // The name has to be part of the decision, since the number alone is ambiguous: on Linux EIO is
  // 5 and gives the general "Opération impossible" message, while 5 under "windows" means access
  // denied.
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override { return "Windows error " + std::to_string(code); }
};

// An error_code keeps a pointer to its category, so the category is static: a local one would be
// gone by the time the message is made.
std::error_code windows(int code) {
  static const WindowsCodes category;
  return {code, category};
}

std::error_code posix(int code) { return {code, std::generic_category()}; }

// In C++20 u8string() gives char8_t characters, which do not convert to std::string by themselves;
// the bytes are copied as they are, so the expected texts stay UTF-8.
std::string text(const fs::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

TEST(FileFailure, EachProblemIsToldInFrenchNamingTheFile) {
  const fs::path route = fs::path("/espace/routes/r1") / "route.json";
  const fs::path temporary = fs::path("/espace/routes/r1") / "route.json.22250ea2.tmp";
  // A full disk is told by folder, not by file, so the temporary file and its target lead to the
  // same sentence.
  const std::string full = "Disque plein : impossible d’enregistrer dans « " + text(route.parent_path()) + " ». Libère de l’espace puis réessaie.";
  const std::string named = "« " + text(route) + " »";
  const struct {
    std::error_code code;
    fs::path file;
    std::string expected;
  } cases[] = {
      {posix(ENOSPC), temporary, full},
      {windows(112), temporary, full},  // ERROR_DISK_FULL
      {windows(39), route, full},       // ERROR_HANDLE_DISK_FULL
      {windows(32), route, "Fichier " + named + " ouvert dans un autre programme : ferme-le puis réessaie."},
      {posix(EACCES), route,
       "Accès refusé à " + named + " : le fichier est peut-être ouvert dans un autre programme ou protégé en écriture."},
      {windows(5), route,
       "Accès refusé à " + named + " : le fichier est peut-être ouvert dans un autre programme ou protégé en écriture."},
      {posix(ENOENT), route, "Chemin introuvable : " + named + "."},
      {windows(3), route, "Chemin introuvable : " + named + "."},
      {posix(EROFS), route, "Support en lecture seule : impossible d’écrire " + named + "."},
      {posix(ENAMETOOLONG), route, "Chemin trop long pour le système : " + named + "."},
      {windows(206), route, "Chemin trop long pour le système : " + named + "."},
      {posix(EIO), route, "Opération impossible sur " + named + " (détail dans moteur.log)."},
      // Only the engine's own temporary names stand for their target.
      {posix(EACCES), "/espace/bilan.tmp", "Accès refusé à « /espace/bilan.tmp » : le fichier est peut-être ouvert dans un autre programme ou protégé en écriture."},
  };
  for (const auto& c : cases) {
    const fs::filesystem_error error("write", c.file, c.code);
    EXPECT_EQ(userMessage(error), c.expected) << c.code.category().name() << " " << c.code.value();
  }
}

TEST(FileFailure, ARenameNamesItsTargetAndOtherFailuresKeepTheirText) {
  // The first path is the temporary source, the second the target. The message must name
  // groupes.json, the file the user knows, and the second argument takes the place of "réessaie"
  // at the end of the advice.
  const fs::filesystem_error rename("MoveFileExW", "/espace/groupes.json.0a1b2c3d.tmp", "/espace/groupes.json", windows(32));
  EXPECT_EQ(userMessage(rename, "reprends la route"),
            "Fichier « /espace/groupes.json » ouvert dans un autre programme : ferme-le puis reprends la route.");
  EXPECT_EQ(fileProblemOf(rename), FileProblem::InUse);

  // An exception that is no filesystem error keeps its own text and has no problem kind: nullopt,
  // rather than some general value.
  const std::runtime_error other("Hiboutik ne répond pas.");
  EXPECT_EQ(userMessage(other), "Hiboutik ne répond pas.");
  EXPECT_EQ(fileProblemOf(other), std::nullopt);
  // The kind can also be asked of an exception_ptr, so a caller holding a stored exception need
  // not rethrow it to find out.
  EXPECT_EQ(fileProblemOf(std::make_exception_ptr(fs::filesystem_error("open", "/x", posix(ENOSPC)))), FileProblem::NoSpace);
}

}  // namespace
}  // namespace tolvenar
