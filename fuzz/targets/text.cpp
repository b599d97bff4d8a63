// The text helpers every parser of outside text goes through: the UTF-8
// check, trimming, splitting into lines and the lossy repair.
#include <string>

#include "core/text.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace text = tandro::text;
  const std::string_view s = tandro::fuzz::as_text(data, size);

  const bool valid = text::is_utf8(s);
  const std::string repaired = text::lossy_utf8(s);
  FUZZ_CHECK(text::is_utf8(repaired));
  if (valid) {
    FUZZ_CHECK(repaired == s);
    FUZZ_CHECK(text::count_chars(s) <= s.size());
  }

  const std::string_view trimmed = text::trim(s);
  FUZZ_CHECK(trimmed.data() >= s.data() && trimmed.data() + trimmed.size() <= s.data() + s.size());
  FUZZ_CHECK(text::trim(trimmed) == trimmed);
  if (valid) FUZZ_CHECK(text::is_utf8(trimmed));

  // Lines lie inside the text, in order, and hold no line feed.
  const char* at = s.data();
  for (std::string_view line : text::lines(s)) {
    FUZZ_CHECK(line.data() >= at && line.data() + line.size() <= s.data() + s.size());
    FUZZ_CHECK(line.find('\n') == std::string_view::npos);
    at = line.data() + line.size();
  }
  return 0;
}
