#pragma once

// JSON files of the workspace: written whole or not at all, read with a fallback.

#include <filesystem>

#include "platform/platform.hpp"
#include "util/json.hpp"

namespace tolvenar {

// Replaces the file with the value's JSON (two-space indent, UTF-8 without BOM, no final
// line break) through `<name>.<8 hex>.tmp` flushed to disk and renamed. Failures are thrown
// and leave the previous content whole.
void atomicJson(const std::filesystem::path& file, const Json& value, const platform::ReplaceHooks& hooks = {});

// The file's JSON, or `fallback` on any failure (missing, unreadable, invalid).
Json readJson(const std::filesystem::path& file, Json fallback);

}  // namespace tolvenar
