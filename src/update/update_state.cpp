/*
 * Reads and writes the small update files beside the executable and parses version texts. run
 * consults обновляться_самой and записать_состояние, and прибрать_состояние compares versions at
 * start-up to clear stale state.
 */
#include "update/update_state.h"

#include <charconv>

#include "core/version.h"

#include "core/files.h"
#include "core/text.h"
#include "places/beside_exe.h"

namespace tandro::update {

bool обновляться_самой() {
  auto path = beside_exe("tandro-обновления.txt");
  if (!path) return true;
  auto content = files::read(*path, kStateFileLimit);
  // Invalid UTF-8 counts like a missing file, so self-update stays on.
  if (!content || !text::is_utf8(*content)) return true;
  std::string_view t = *content;
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (t.starts_with(kBom)) t.remove_prefix(kBom.size());
  return text::trim(t) != "вручную";
}

std::string состояние() {
  auto path = beside_exe("tandro-обновление.txt");
  if (!path) return {};
  auto content = files::read(*path, kStateFileLimit);
  if (!content) return {};
  return std::string(text::trim(text::lossy_utf8(*content)));
}

std::array<uint64_t, 3> parse_version(std::string_view text) {
  std::array<uint64_t, 3> v{0, 0, 0};
  std::string_view rest = text::trim(text);
  // Parts are taken left to right up to the next dot: "+3.x.5" gives 3 (the plus is dropped), 0
  // for x, then 5; "1.2" stops after 2 and leaves patch 0.
  for (size_t i = 0; i < 3; ++i) {
    const size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    v[i] = (!part.empty() && ec == std::errc() && p == part.data() + part.size()) ? n : 0;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return v;
}

void записать_состояние(std::string_view text) {
  if (auto path = beside_exe("tandro-обновление.txt")) (void)files::write(*path, text);
}

void прибрать_состояние() {
  const std::string state = состояние();
  if (state.empty()) return;
  const size_t blank = state.find(' ');
  if (blank != std::string::npos) {
    const std::string_view word = std::string_view(state).substr(0, blank);
    const std::string_view version = std::string_view(state).substr(blank + 1);
    // A waiting or installing state stays only while its version is newer than this build: with
    // "ждёт 1.4.0", build 1.3.0 keeps it and 1.4.0 clears it.
    if ((word == "ждёт" || word == "ставлю") && parse_version(kVersion) < parse_version(version)) return;
  }
  записать_состояние("");
}

}  // namespace tandro::update
