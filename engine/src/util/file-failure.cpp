/*
 * Sorts file system failures into a few kinds and words them in French around the file the user
 * knows. userMessage chains the steps: it logs the system's text, classes the error code, picks
 * the path and has the sentence built from both. Exceptions of other types keep their own text and
 * are not logged here.
 */
#include "util/file-failure.hpp"

#include <cstring>

#include "util/log.hpp"

namespace tolvenar {

namespace fs = std::filesystem;

namespace {

// Windows' own codes, as the platform layer and the standard library on Windows carry them.
FileProblem windowsProblem(int code) {
  switch (code) {
    case 39:    // ERROR_HANDLE_DISK_FULL
    case 112:   // ERROR_DISK_FULL
    case 1295:  // ERROR_DISK_QUOTA_EXCEEDED
      return FileProblem::NoSpace;
    case 32:  // ERROR_SHARING_VIOLATION
    case 33:  // ERROR_LOCK_VIOLATION
      return FileProblem::InUse;
    case 5:  // ERROR_ACCESS_DENIED
      return FileProblem::Refused;
    case 2:  // ERROR_FILE_NOT_FOUND
    case 3:  // ERROR_PATH_NOT_FOUND
      return FileProblem::NotFound;
    case 19:  // ERROR_WRITE_PROTECT
      return FileProblem::ReadOnly;
    case 206:  // ERROR_FILENAME_EXCED_RANGE
      return FileProblem::NameTooLong;
    default:
      return FileProblem::Other;
  }
}

// Copies the UTF-8 bytes one by one because u8string yields char8_t; path.string() would use the
// system's narrow encoding on Windows.
std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool hexName(std::string_view text) {
  if (text.size() != 8) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

FileProblem fileProblem(const std::error_code& code) {
  // The category is settled before the number is read, since one number means different things: 5
  // is a refused access on Windows but an input/output error on Linux. Comparing the name also
  // recognises such a category in builds for other systems.
  if (std::strcmp(code.category().name(), "windows") == 0) return windowsProblem(code.value());
#ifdef _WIN32
  if (code.category() == std::system_category()) return windowsProblem(code.value());
#endif
  if (code == std::errc::no_space_on_device) return FileProblem::NoSpace;
#ifdef EDQUOT
  // std::errc has no member for an exceeded quota, so the raw value is compared, and only in the
  // category where it is an errno.
  if (code.category() == std::generic_category() && code.value() == EDQUOT) return FileProblem::NoSpace;
#endif
  if (code == std::errc::device_or_resource_busy || code == std::errc::text_file_busy) return FileProblem::InUse;
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) return FileProblem::Refused;
  if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) return FileProblem::NotFound;
  if (code == std::errc::read_only_file_system) return FileProblem::ReadOnly;
  if (code == std::errc::filename_too_long) return FileProblem::NameTooLong;
  return FileProblem::Other;
}

fs::path fileConcerned(const fs::path& file) {
  // "route.json.22250ea2.tmp": the user knows route.json.
  const std::string name = utf8(file.filename());
  constexpr std::string_view SUFFIX = ".tmp";
  // The ending is 13 characters: a dot, 8 hex digits and ".tmp". "route.json.22250ea2.tmp" has 23,
  // so the dot is at index 10 and the first 10 characters remain. A name of exactly 13 would leave
  // nothing and is returned as it is.
  if (name.size() > 13 && name.ends_with(SUFFIX) && name[name.size() - 13] == '.' &&
      hexName(std::string_view(name).substr(name.size() - 12, 8))) {
    const std::string target = name.substr(0, name.size() - 13);
    return file.parent_path() / fs::path(std::u8string(target.begin(), target.end()));
  }
  return file;
}

std::string fileFailureText(FileProblem problem, const fs::path& file, std::string_view then) {
  const fs::path concerned = fileConcerned(file);
  const std::string named = "« " + utf8(concerned) + " »";
  switch (problem) {
    case FileProblem::NoSpace: {
      // A bare file name has no parent, so the file itself is named and the quotes are not left
      // empty.
      const fs::path folder = concerned.has_parent_path() ? concerned.parent_path() : concerned;
      return "Disque plein : impossible d’enregistrer dans « " + utf8(folder) + " ». Libère de l’espace puis " + std::string(then) + ".";
    }
    case FileProblem::InUse:
      return "Fichier " + named + " ouvert dans un autre programme : ferme-le puis " + std::string(then) + ".";
    case FileProblem::Refused:
      return "Accès refusé à " + named + " : le fichier est peut-être ouvert dans un autre programme ou protégé en écriture.";
    case FileProblem::NotFound:
      return "Chemin introuvable : " + named + ".";
    case FileProblem::ReadOnly:
      return "Support en lecture seule : impossible d’écrire " + named + ".";
    case FileProblem::NameTooLong:
      return "Chemin trop long pour le système : " + named + ".";
    case FileProblem::Other:
      break;
  }
  // This text sends the reader to the log, but nothing is logged here: a caller other than
  // userMessage has to do that itself.
  return "Opération impossible sur " + named + " (détail dans moteur.log).";
}

std::optional<FileProblem> fileProblemOf(const std::exception& failure) {
  // Other exceptions, even a std::system_error with a code, give no problem.
  if (const auto* error = dynamic_cast<const fs::filesystem_error*>(&failure)) return fileProblem(error->code());
  return std::nullopt;
}

std::optional<FileProblem> fileProblemOf(const std::exception_ptr& failure) {
  // Rethrowing a null pointer is undefined, so it is answered first.
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return fileProblemOf(e);
  } catch (...) {
  }
  return std::nullopt;
}

std::string userMessage(const std::exception& failure, std::string_view then) {
  // When the error carries two paths the second is named: for a rename from the temporary file,
  // that is the target.
  const auto* error = dynamic_cast<const fs::filesystem_error*>(&failure);
  if (!error) return failure.what();
  logging::warning(logging::Area::Files, error->what());
  // The file the system names is the one it failed on; a rename names its source first.
  return fileFailureText(fileProblem(error->code()), error->path2().empty() ? error->path1() : error->path2(), then);
}

}  // namespace tolvenar
