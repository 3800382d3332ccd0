#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The engine's log: one line per event on the error console, which the tray program writes
// to moteur.log. Lines carry a UTC time stamp, a level and the part of the engine that speaks:
//   2026-12-15T02:43:54.123Z ATTENTION chrome : Onglet illisible, ignoré : …
// No password, token, pairing code or cookie is ever passed here.
namespace tolvenar::logging {

enum class Level { Error, Warning, Info, Debug };

// The parts of the engine that write here, one name each as moteur.log shows it.
enum class Area { Service, Http, Bridge, Chrome, Hiboutik, Routes, Publication, Commercial, Files };
std::string_view areaName(Area area);

// Debug lines are written only when TOLVENAR_LOG=debug (read by `configure`).
void configure(std::optional<std::string> setting);

void write(Level level, Area area, std::string_view text);
inline void error(Area area, std::string_view text) { write(Level::Error, area, text); }
inline void warning(Area area, std::string_view text) { write(Level::Warning, area, text); }
inline void info(Area area, std::string_view text) { write(Level::Info, area, text); }
inline void debug(Area area, std::string_view text) { write(Level::Debug, area, text); }

// The text of a caught failure, for a `catch (...)` that goes on without it.
std::string describe(const std::exception_ptr& failure);

// The line as written: control characters become spaces, invalid UTF-8 is replaced.
std::string formatLine(std::string_view time, Level level, Area area, std::string_view text);

// Tests read the lines here instead of the console; an empty function restores the console.
void setSink(std::function<void(std::string_view line)> sink);

}  // namespace tolvenar::logging
