#pragma once

// Failures of the file system in the user's words. The standard library and the systems word
// them in English (or in the system's language, with its codes): the user reads a French text
// naming the file, and moteur.log keeps the system's own words.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvenar {

enum class FileProblem {
  NoSpace,      // disk or quota full
  InUse,        // held open by another program (Windows)
  Refused,      // no right to write or remove
  NotFound,     // a folder of the path is missing
  ReadOnly,     // read-only medium
  NameTooLong,  // beyond what the system takes
  Other,
};

FileProblem fileProblem(const std::error_code& code);

// The file a failure is about: a temporary file `<name>.<8 hex>.tmp` stands for `<name>`.
std::filesystem::path fileConcerned(const std::filesystem::path& file);

// "Disque plein : impossible d’enregistrer dans « … ». Libère de l’espace puis réessaie." and
// the like, naming `file` (or its folder for a full disk); `then` is what to do once the
// cause is gone ("réessaie", "reprends la route").
std::string fileFailureText(FileProblem problem, const std::filesystem::path& file, std::string_view then = "réessaie");

// The problem of a failure that came from the file system.
std::optional<FileProblem> fileProblemOf(const std::exception& failure);
std::optional<FileProblem> fileProblemOf(const std::exception_ptr& failure);

// A failure's message as the user reads it: a file system's failure in French (its own words
// logged), any other as it is.
std::string userMessage(const std::exception& failure, std::string_view then = "réessaie");

}  // namespace tolvenar
