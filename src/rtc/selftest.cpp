/*
 * Runs a one-off WebRTC check: builds a pipeline with one STUN server, creates a data channel and
 * a local offer, then waits on a condition variable until the gathering-state handler reports
 * completion or the limit passes. It then counts the candidates in the local SDP and logs what
 * they mean for a direct connection. Probe is the state shared by the caller's thread and the loop
 * thread, to which GStreamer notifications are passed with on_loop. Teardown also runs on the
 * loop; the caller blocks on a promise until it is done, and later loop work sees ended and does
 * nothing.
 */
#include "rtc/selftest.h"

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "rtc/local_addrs.h"
#include "rtc/signalling.h"
#include "rtc/stack.h"
#include "rtc/stack_gst.h"

namespace tandro::rtc {

// The self-test's event handler: logs the states and says when gathering
// is complete (once).
struct Probe : std::enable_shared_from_this<Probe> {
  // Set before the signal handlers are connected; the handlers only read properties through it.
  GstElement* webrtc = nullptr;
  std::mutex mutex;
  std::condition_variable done;
  // Guarded by mutex and signalled through done; the waiter checks it in its predicate, so a
  // completion that comes before the wait starts is not lost.
  bool complete = false;
  int last_connection_state = -1;  // loop thread only
  int last_gathering_state = -1;   // loop thread only
  bool ended = false;              // loop thread only
};

namespace {

void on_connection_state(GObject*, GParamSpec*, gpointer data) {
  // Handlers run on a stack thread; the shared_ptr keeps the probe alive until the queued work
  // runs. shared_from_this requires the probe to be owned by a shared_ptr, which is why selftest
  // makes it with make_shared.
  auto probe = static_cast<Probe*>(data)->shared_from_this();
  on_loop([probe] {
    // Work that runs after the teardown stops here, before touching the stopped pipeline.
    if (probe->ended) return;
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(probe->webrtc, "connection-state", &state, nullptr);
    // Notifications can repeat a state, so only changes are logged.
    if (static_cast<int>(state) == probe->last_connection_state) return;
    probe->last_connection_state = static_cast<int>(state);
    log::out("rtc", "состояние соединения: {}", enum_nick(GST_TYPE_WEBRTC_PEER_CONNECTION_STATE, static_cast<int>(state)));
  });
}

void on_gathering_state(GObject*, GParamSpec*, gpointer data) {
  auto probe = static_cast<Probe*>(data)->shared_from_this();
  on_loop([probe] {
    if (probe->ended) return;
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(probe->webrtc, "ice-gathering-state", &state, nullptr);
    if (static_cast<int>(state) == probe->last_gathering_state) return;
    probe->last_gathering_state = static_cast<int>(state);
    log::out("rtc", "сбор кандидатов: {}", enum_nick(GST_TYPE_WEBRTC_ICE_GATHERING_STATE, static_cast<int>(state)));
    // Set and notified under the mutex, so the waiter in offer_and_wait cannot miss it between its
    // check and its sleep.
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
      std::lock_guard lock(probe->mutex);
      probe->complete = true;
      probe->done.notify_all();
    }
  });
}

Result<std::string> offer_and_wait(Probe& probe, std::chrono::milliseconds limit, bool& complete) {
  GstElement* webrtc = probe.webrtc;
  GstWebRTCDataChannel* channel = nullptr;
  // The channel is returned through the last argument and released with g_object_unref on each
  // path below.
  g_signal_emit_by_name(webrtc, "create-data-channel", "tandro", nullptr, &channel);
  if (channel == nullptr) return fail_with(Error("стек не создал канал").context("канал данных"));
  gint id = -1;
  g_object_get(channel, "id", &id, nullptr);
  log::out("rtc", "канал данных создан, id {}", id);

  if (auto offered = offer_as_local(webrtc); !offered) {
    g_object_unref(channel);
    return fail_with(offered.error());
  }
  log::out("rtc", "предложение создано, жду кандидатов (до {} с)", limit.count() / 1000);

  {
    std::unique_lock lock(probe.mutex);
    // complete stays false when the limit passes; the description is read either way and holds the
    // candidates found so far.
    complete = probe.done.wait_for(lock, limit, [&] { return probe.complete; });
  }
  GstWebRTCSessionDescription* local = nullptr;
  // The description read here is freed below with gst_webrtc_session_description_free.
  g_object_get(webrtc, "local-description", &local, nullptr);
  g_object_unref(channel);
  if (local == nullptr) return fail("локальное описание не готово");
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string sdp = text != nullptr ? text : "";
  g_free(text);
  gst_webrtc_session_description_free(local);
  return sdp;
}

}  // namespace

// Takes the first URL of the fallback STUN entry; front() needs that entry to have at least one.
std::string default_stun_url() { return fallback_stun().urls.front(); }

Result<void> selftest(const std::string& stun_url, std::chrono::milliseconds limit) {
  log::out("rtc", "проверяю стек WebRTC, STUN {}", stun_url);
  // One server, with an empty user name and credential.
  std::vector<IceServer> servers{IceServer{{stun_url}, "", ""}};
  auto pipe = make_pipeline(servers, local_udp_addrs());
  if (!pipe) return fail_with(pipe.error().context("поднять соединение"));
  auto probe = std::make_shared<Probe>();
  probe->webrtc = pipe->webrtc;
  // The handlers get the raw probe pointer and turn it back into a shared_ptr; the same pointer is
  // used to disconnect them later.
  g_signal_connect(pipe->webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), probe.get());
  g_signal_connect(pipe->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), probe.get());
  if (gst_element_set_state(pipe->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // On this path no teardown is queued on the loop, so the pipeline is released here.
    gst_object_unref(pipe->pipeline);
    return fail_with(Error("конвейер не запустился").context("поднять соединение"));
  }
  log::out("rtc", "соединение поднято");

  bool complete = false;
  auto sdp = offer_and_wait(*probe, limit, complete);
  // Taken down on the loop, where the handler's late work runs too.
  std::promise<void> gone;
  // The pipeline is copied into the closure and the probe is held by value; the caller waits on
  // gone, so on return the pipeline is stopped, its handlers disconnected and its reference
  // dropped.
  on_loop([&gone, probe, p = *pipe] {
    probe->ended = true;
    gst_element_set_state(p.pipeline, GST_STATE_NULL);
    g_signal_handlers_disconnect_by_data(p.webrtc, probe.get());
    gst_object_unref(p.pipeline);
    gone.set_value();
  });
  gone.get_future().wait();
  // Checked only after the teardown, so a failed offer still releases the pipeline.
  if (!sdp) return fail_with(sdp.error());

  const Counts n = count_candidates(*sdp);
  log::out("rtc", "сбор {}: кандидатов в своей сети {}, снаружи (srflx) {}",
           complete ? "завершён" : "НЕ завершён за отведённое время", n.host, n.srflx);
  // Server-reflexive candidates come only from STUN replies, which show that UDP leaves the
  // machine.
  if (n.srflx > 0) {
    log::out("rtc", "UDP наружу ходит, машина видит себя снаружи — прямое соединение возможно");
  } else {
    log::out("rtc",
             "ВНИМАНИЕ: внешних кандидатов нет — UDP наружу не ходит либо STUN недоступен. Прямое соединение на "
             "этой машине не поднимется, работал бы запасной путь через посредника.");
  }
  log::out("rtc", "стек в порядке");
  return {};
}

}  // namespace tandro::rtc
