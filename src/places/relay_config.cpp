/*
 * Works out which relay address the agent dials and rewrites configuration files that still name
 * the former relay. The address comes from the command line, then tandro.conf beside the
 * executable, then the one in the data directory. After that comes the built-in default, unless
 * --listen asks for none. The migration walks the same two files.
 */
#include "places/relay_config.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/args.h"
#include "core/build_settings.h"
#include "core/files.h"
#include "core/text.h"
#include "places/beside_exe.h"
#include "places/data_dir.h"

namespace tandro::config {
namespace {

constexpr std::string_view kFileName = "tandro.conf";

// Nothing when the data directory cannot be had. bind::каталог may create the directory as a side
// effect.
std::optional<std::filesystem::path> data_dir_config() {
  auto dir = bind::каталог();
  if (!dir) return std::nullopt;
  return *dir / kFileName;
}

}  // namespace

std::string default_relay_address() { return fmt::format("wss://{}/agent", settings::relay_host); }

std::vector<std::string> former_relay_addresses() {
  return {fmt::format("ws://{}/agent", settings::former_relay_host),
          fmt::format("wss://{}/agent", settings::former_relay_host)};
}

Result<std::filesystem::path> config_path() { return update::beside_exe(kFileName); }

std::optional<std::string> прочитать_адрес(const std::filesystem::path& path) {
  auto content = files::read(path, kConfigLimit);
  if (!content || !text::is_utf8(*content)) return std::nullopt;
  // Lines are trimmed before the checks, so an indented "#" line is a comment too. Surrounding
  // whitespace is never part of the address.
  for (std::string_view line : text::lines(*content)) {
    std::string_view t = text::trim(line);
    if (!t.empty() && t.front() != '#') return std::string(t);
  }
  return std::nullopt;
}

void migrate_file(const std::filesystem::path& path) {
  auto content = files::read(path, kConfigLimit);
  if (!content || !text::is_utf8(*content)) return;
  const auto former = former_relay_addresses();
  const auto replacement = default_relay_address();
  bool changed = false;
  std::string out;
  for (std::string_view line : text::lines(*content)) {
    std::string_view t = text::trim(line);
    // Only a line whose trimmed text equals a former address exactly is replaced. Any other line
    // is copied untouched, indentation included.
    if (std::find(former.begin(), former.end(), t) != former.end()) {
      // The replacement line carries none of the old line's surrounding whitespace.
      out += replacement;
      changed = true;
    } else {
      out += line;
    }
    out += '\n';
  }
  // A file with no former address is never written, so its content and layout stay as they were.
  if (changed) (void)files::write(path, out);
}

void migrate_relay_address() {
  // Each file is handled on its own; a path that cannot be had skips only that file.
  if (auto p = config_path()) migrate_file(*p);
  if (auto p = data_dir_config()) migrate_file(*p);
}

}  // namespace tandro::config

namespace tandro {

std::optional<std::string> куда_звонить(const std::vector<std::string>& args) {
  // An explicit --connect wins over both files and over --listen.
  if (auto v = args::value(args, "--connect")) return std::string(*v);
  if (auto p = config::config_path()) {
    if (auto a = config::прочитать_адрес(*p)) return a;
  }
  if (auto dir = bind::каталог()) {
    if (auto a = config::прочитать_адрес(*dir / "tandro.conf")) return a;
  }
  // --listen matters only when neither file gives an address; a configured address is still
  // dialled.
  if (args::has(args, "--listen")) return std::nullopt;
  return config::default_relay_address();
}

}  // namespace tandro
