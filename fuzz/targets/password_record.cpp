// The password record in "tandro.secret": its parser, and the hex forms it
// is made of. A record that parses is written back by the same rules and
// parses to the same values.
#include <string>

#include <fmt/format.h>

#include "enrol/secret.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace secret = tandro::secret;
  const std::string_view text = tandro::fuzz::as_text(data, size);

  if (auto bytes = secret::from_hex(text)) {
    FUZZ_CHECK(bytes->size() * 2 == text.size());
    FUZZ_CHECK(secret::from_hex(secret::to_hex(*bytes)) == *bytes);
  }

  auto stored = secret::parse(text);
  if (!stored) return 0;
  const std::string line = fmt::format("pbkdf2-sha256${}${}${}", stored->iterations,
                                       secret::to_hex(stored->salt), secret::to_hex(stored->hash));
  auto again = secret::parse(line);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->iterations == stored->iterations && again->salt == stored->salt &&
             again->hash == stored->hash);
  // Hashing with what the record holds (the count kept small: the cost is the point of PBKDF2).
  if (stored->iterations <= 64) FUZZ_CHECK(secret::pbkdf2("password", stored->salt, stored->iterations));
  return 0;
}
