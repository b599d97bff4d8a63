// The peer session of one watcher: the agent's answer to the page's offer,
// candidates both ways, and the page's two data channels.
//
// answer() builds a connection (one webrtcbin in a bin of its own) with
// the relay's ICE servers (or the fallback STUN server) on the local UDP
// addresses, takes the offer and returns the session with the answer's SDP.
// It blocks for a few hundred milliseconds at most (every step of the stack
// is limited to 5 s): call it off the async runtime's threads.
//
// From then on `Live`, the connection's event handler, runs on the stack's
// threads: it sends each local candidate to the page through `send_text`
// (those found before the caller says the answer has gone are held until then),
// logs the connection's states, and for each channel the page opens puts a
// handle into the watcher's slot ("tandro-fast" the fast one, any other label
// the reliable one) and empties it when the channel closes. Every message on a
// channel (text or binary alike, UTF-8) goes to `input`, which must return at
// once (it is called on a stack thread).
//
// Dropping the session empties the slots its channels filled and takes the
// connection down on the stack's loop; nothing it started outlives it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "link/watcher.h"
#include "rtc/signalling.h"

namespace tandro::rtc {

struct Live;

// Pieces queued in a channel beyond which a send waits for the channel to
// drain (the sender's deadline bounds the wait).
inline constexpr uint64_t kBufferedHigh = 256 * 1024;

struct Wiring {
  std::function<void(std::string)> send_text;   // a text for the relay
  std::function<void(std::string)> input;       // a message from a channel
  std::shared_ptr<link::ChannelSlots> slots;
  uint8_t place = 0;
};

class Session {
 public:
  explicit Session(std::shared_ptr<Live> live);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The answer has been queued for the page: the candidates found so far
  // follow it, and later ones go out as they are found.
  void answer_sent();

  // Error context "добавить кандидата".
  Result<void> add_candidate(const Candidate& candidate);

  // Channels opened so far (for tests and figures).
  size_t channels_opened() const;

 private:
  std::shared_ptr<Live> live_;
};

struct Answered {
  std::unique_ptr<Session> session;
  std::string sdp;
};

Result<Answered> answer(std::string_view offer_sdp, const std::optional<json::Json>& ice, Wiring wiring);

// Live sessions in this process (for the leak figures).
size_t live_count();

}  // namespace tandro::rtc
