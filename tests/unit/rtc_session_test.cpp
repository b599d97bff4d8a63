// A peer session's end against the real WebRTC stack: the caller's wiring
// (whose queues belong to the caller's runtime, which may go right after)
// is let go before the session's destructor returns, not when the stack's
// late handlers let go of the connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/json.h"
#include "rtc/local_addrs.h"
#include "rtc/session.h"
#include "rtc/stack.h"
#include "rtc/stack_gst.h"

namespace tandro::rtc {
namespace {

// A second peer connection that makes the offer a page would: one data
// channel, the offer set as its local description.
struct Offerer {
  Offerer() {
    auto made = make_pipeline({IceServer{{"stun:127.0.0.1:9"}, "", ""}}, local_udp_addrs());
    if (!made) return;
    pipe = *made;
    gst_element_set_state(pipe.pipeline, GST_STATE_PLAYING);
    g_signal_emit_by_name(pipe.webrtc, "create-data-channel", "tandro", nullptr, &channel);
    if (auto offered = offer_as_local(pipe.webrtc)) sdp = *offered;
  }
  ~Offerer() {
    if (channel != nullptr) g_object_unref(channel);
    if (pipe.pipeline == nullptr) return;
    gst_element_set_state(pipe.pipeline, GST_STATE_NULL);
    gst_object_unref(pipe.pipeline);
  }
  Pipeline pipe;
  GstWebRTCDataChannel* channel = nullptr;
  std::string sdp;
};

// The relay's ICE list, kept on this machine.
std::optional<json::Json> local_ice() { return *json::parse(R"([{"urls":["stun:127.0.0.1:9"]}])"); }

// Wiring whose functions hold `token`, as the link's hold its queues.
Wiring wiring_holding(const std::shared_ptr<int>& token) {
  Wiring w;
  w.send_text = [token](std::string) {};
  w.input = [token](std::string) {};
  w.slots = std::make_shared<link::ChannelSlots>();
  w.place = 3;
  return w;
}

TEST(RtcSession, ItsEndLetsGoOfTheCallersWiringAtOnce) {
  // Answered, then dropped: a watcher leaves or his link ends.
  {
    Offerer page;
    ASSERT_FALSE(page.sdp.empty()) << "the offering peer made no offer";
    auto token = std::make_shared<int>(0);
    auto answered = answer(page.sdp, local_ice(), wiring_holding(token));
    ASSERT_TRUE(answered) << answered.error().with_causes();
    EXPECT_NE(answered->sdp.find("m=application"), std::string::npos);
    answered->session->answer_sent();
    EXPECT_GT(token.use_count(), 1);
    answered->session.reset();
    EXPECT_EQ(token.use_count(), 1) << "the ended session still holds the caller's queues";
  }
  // An offer the stack refuses: the session made for it is dropped inside.
  for (const char* offer : {"", "v=0\r\n", "not an offer at all"}) {
    auto token = std::make_shared<int>(0);
    auto answered = answer(offer, local_ice(), wiring_holding(token));
    EXPECT_FALSE(answered) << offer;
    EXPECT_EQ(token.use_count(), 1) << "a refused offer's session still holds the caller's queues: " << offer;
  }
}

}  // namespace
}  // namespace tandro::rtc
