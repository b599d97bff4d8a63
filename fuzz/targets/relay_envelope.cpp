// Text frames from the relay as the dispatcher reads them: the envelope (place,
// object, type) and the table lookup that picks the handler, plus the member
// reader the handlers use on what the frame carries.
#include "fuzz_input.h"
#include "link/dispatch.h"
#include "link/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace link = tandro::link;
  const std::string_view text = tandro::fuzz::as_text(data, size);
  const link::Envelope envelope = link::envelope(text);
  // A type only ever comes out of an object.
  FUZZ_CHECK(!envelope.type || envelope.object);
  if (!envelope.object) FUZZ_CHECK(envelope.place == 0);
  if (envelope.type) {
    (void)link::handler_for(*envelope.type);
    FUZZ_CHECK(link::text_member(*envelope.object, "t") == envelope.type);
  }
  if (envelope.object) {
    for (const char* key : {"slot", "code", "pw", "name", "data", "sdp", "candidate", "ice"})
      (void)link::text_member(*envelope.object, key);
  }
  return 0;
}
