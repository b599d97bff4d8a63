// The update manifest as the update server (or anyone between) serves it:
// parsed, and its signature checked with a key of this target's own. A
// manifest that parses keeps its fields through a round trip.
#include <string>

#include "core/json.h"
#include "core/text.h"
#include "fuzz_input.h"
#include "update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace update = tandro::update;
  auto m = update::parse_manifest(tandro::fuzz::as_text(data, size));
  if (!m) return 0;
  tandro::json::Json j = {{"version", m->version}, {"url", m->url}, {"sha256", m->sha256}, {"sig", m->sig}};
  auto again = update::parse_manifest(j.dump(-1, ' ', false, tandro::json::Json::error_handler_t::replace));
  FUZZ_CHECK(again);
  // Text that is not UTF-8 is replaced when written, so only UTF-8 compares.
  namespace text = tandro::text;
  if (text::is_utf8(m->version) && text::is_utf8(m->url) && text::is_utf8(m->sha256) && text::is_utf8(m->sig)) {
    FUZZ_CHECK(update::signed_message(*again) == update::signed_message(*m) && again->sig == m->sig);
  }
  // A key of this target's own: no input may pass without its private half.
  FUZZ_CHECK(!update::verify(*m, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="));
  return 0;
}
