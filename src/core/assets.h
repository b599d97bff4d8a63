// Documents carried inside the executable (the viewer page, its style sheet,
// the window page, scripts and templates), embedded at build time from assets/.
#pragma once

#include <optional>
#include <string_view>

namespace tandro::assets {

struct Entry {
  const char* name;  // path under assets/, e.g. "viewer/index.html"
  const char* begin;
  const char* end;
};

// Null-terminated table of every embedded file (generated).
const Entry* entries_begin();

// The bytes of one embedded file, or nothing when no such file was embedded.
inline std::optional<std::string_view> find(std::string_view name) {
  for (const Entry* e = entries_begin(); e->name != nullptr; ++e) {
    if (name == e->name) return std::string_view(e->begin, static_cast<size_t>(e->end - e->begin));
  }
  return std::nullopt;
}

}  // namespace tandro::assets
