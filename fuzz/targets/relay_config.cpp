// "tandro.conf" as a person or an installer left it: the relay address read
// from it, and the migration that rewrites the former relay address.
#include <algorithm>
#include <filesystem>

#include "core/files.h"
#include "core/text.h"
#include "fuzz_input.h"
#include "places/relay_config.h"

namespace {

const std::filesystem::path& conf_path() {
  static const tandro::fuzz::ScratchDir dir("tandro-fuzz-conf");
  static const std::filesystem::path path = dir.path() / "tandro.conf";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace config = tandro::config;
  const auto& path = conf_path();
  FUZZ_CHECK(tandro::files::write(path, tandro::fuzz::as_text(data, size)));

  const auto before = config::прочитать_адрес(path);
  if (before) {
    FUZZ_CHECK(!before->empty() && before->front() != '#');
    FUZZ_CHECK(tandro::text::is_utf8(*before));
    FUZZ_CHECK(tandro::text::trim(*before) == *before);
    FUZZ_CHECK(before->find('\n') == std::string::npos);
  }

  config::migrate_file(path);
  const auto after = config::прочитать_адрес(path);
  const auto former = config::former_relay_addresses();
  if (before && std::find(former.begin(), former.end(), *before) != former.end()) {
    FUZZ_CHECK(after == config::default_relay_address());
  } else {
    FUZZ_CHECK(after == before);
  }

  // A second migration finds nothing left to change.
  const auto migrated = tandro::files::read(path);
  FUZZ_CHECK(migrated);
  config::migrate_file(path);
  const auto again = tandro::files::read(path);
  FUZZ_CHECK(again && *again == *migrated);
  return 0;
}
