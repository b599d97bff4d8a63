// GStreamer helpers of the direct channel: promises awaited with a time
// limit, the peer connection element set up with this agent's settings, and
// enum values as the stack names them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "core/error.h"
#include "rtc/signalling.h"

namespace tandro::rtc {

inline constexpr auto kStepLimit = std::chrono::seconds(5);

// A promise for one of the element's operations and its reply, awaited with
// a time limit: an interrupted, expired or late promise, or a reply carrying
// an "error", is an error. The reply belongs to the promise.
class Waited {
 public:
  struct State;
  Waited();
  ~Waited();
  Waited(const Waited&) = delete;
  Waited& operator=(const Waited&) = delete;
  Result<const GstStructure*> reply(std::chrono::milliseconds limit = kStepLimit);
  GstPromise* promise = nullptr;

 private:
  std::shared_ptr<State> state_;
};

// A bin holding one webrtcbin, not yet started: bundled, STUN and TURN
// from `servers` (the first STUN URL only: the element takes one), its ICE
// agent held to `addrs` over UDP alone.
// The bin is a plain one, not a pipeline: the element needs neither a clock
// nor a bus for data channels, and a pipeline whose bus dropped every
// message kept references that never let a connection's element (and its
// two threads) go.
struct Pipeline {
  GstElement* pipeline = nullptr;  // owned
  GstElement* webrtc = nullptr;    // owned by the pipeline
};
Result<Pipeline> make_pipeline(const std::vector<IceServer>& servers, const std::vector<std::string>& addrs);

// Creates an offer on `webrtc` (its data channels made beforehand) and sets it
// as the local description; returns the offer's SDP. Error contexts
// "создать предложение" and "локальное описание".
Result<std::string> offer_as_local(GstElement* webrtc);

// The value's nick in its enum ("connected", "complete", ...).
std::string enum_nick(GType type, int value);

}  // namespace tandro::rtc
