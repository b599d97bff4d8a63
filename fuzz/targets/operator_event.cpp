// Operator events as the relay, the data channel and the local viewer server
// hand them to the parser: one text message each.
#include <variant>

#include "commands/input_event.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto event = tandro::input::parse(tandro::fuzz::as_text(data, size));
  if (!event) {
    (void)event.error().with_causes();  // the text the agent logs
    return 0;
  }
  const bool injected = tandro::input::is_injected(*event);
  const bool pointer_or_keys = std::holds_alternative<tandro::input::Move>(*event) ||
                               std::holds_alternative<tandro::input::Down>(*event) ||
                               std::holds_alternative<tandro::input::Up>(*event) ||
                               std::holds_alternative<tandro::input::Wheel>(*event) ||
                               std::holds_alternative<tandro::input::Key>(*event) ||
                               std::holds_alternative<tandro::input::Text>(*event);
  FUZZ_CHECK(injected == pointer_or_keys);
  return 0;
}
