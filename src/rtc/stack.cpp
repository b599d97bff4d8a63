/*
 * Starts GStreamer and one GLib main loop, on a detached thread with its own context, the first
 * time prepare() runs. Functions are handed to that loop as one-shot idle or timeout sources, each
 * owning a heap copy of its function. Waited pairs a GstPromise with a shared flag that the
 * promise's change callback sets, so a caller thread can wait with a limit and interrupt the
 * promise once the limit passes. make_pipeline builds the bin and its webrtcbin with the ICE
 * servers and local addresses. offer_as_local chains two such promises: create the offer, then set
 * it as the local description.
 */
#include "rtc/stack.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nice/agent.h>
#include <openssl/crypto.h>

#include "core/log.h"
#include "rtc/stack_gst.h"

namespace tandro::rtc {
namespace {

// OpenSSL frees its locks in an exit handler while the stack's detached
// threads (the DTLS certificate, a handshake) may still be inside it, so a
// process ending soon after an offer crashed on its way out. Asked before
// anything in the process uses OpenSSL, it keeps its state to the end.
[[maybe_unused]] const bool openssl_outlives_exit = [] {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}();

// Set once inside start() under call_once; on_loop and on_loop_after call prepare() first, so they
// never attach to a null context.
GMainContext* loop_context = nullptr;

// Returning G_SOURCE_REMOVE runs each posted function once; the source's destroy callback,
// delete_fn, then frees the heap copy.
gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_fn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void start() {
  gst_init(nullptr, nullptr);
  loop_context = g_main_context_new();
  std::thread([] {
    g_main_context_push_thread_default(loop_context);
    GMainLoop* loop = g_main_loop_new(loop_context, FALSE);
    // The loop is never quit, so this thread and its context last as long as the process.
    g_main_loop_run(loop);
  }).detach();
  // The DTLS element makes the process's certificate when first created.
  std::thread([] {
    // The element is dropped at once, because only its creation matters; if the factory is
    // missing, nothing happens.
    if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(dtls);
  }).detach();
}

// Sets a boolean property where the object has it.
void set_if_known(gpointer object, const char* name, gboolean value) {
  // Asking the class first avoids GLib's warning for an unknown property on agents that lack it.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr) {
    g_object_set(object, name, value, nullptr);
  }
}

}  // namespace

void prepare() {
  static std::once_flag once;
  std::call_once(once, start);
}

void on_loop(std::function<void()> fn) {
  prepare();
  // Attaching wakes the loop's context from any thread; after the unref, the context holds the
  // only reference and frees the source once it is removed.
  auto* source = g_idle_source_new();
  g_source_set_callback(source, run_once, new std::function<void()>(std::move(fn)), delete_fn);
  g_source_attach(source, loop_context);
  g_source_unref(source);
}

struct Waited::State {
  std::mutex mutex;
  std::condition_variable done;
  bool changed = false;
};

namespace {
void promise_changed(GstPromise*, gpointer data) {
  // `data` is a heap copy of the shared_ptr owned by the promise. State therefore lives until the
  // promise is freed, even if the Waited that made it is already gone.
  auto* state = static_cast<std::shared_ptr<Waited::State>*>(data);
  std::lock_guard lock((*state)->mutex);
  (*state)->changed = true;
  (*state)->done.notify_all();
}
void drop_state(gpointer data) { delete static_cast<std::shared_ptr<Waited::State>*>(data); }
}  // namespace

void on_loop_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  prepare();
  auto* source = g_timeout_source_new(static_cast<guint>(delay.count()));
  g_source_set_callback(source, run_once, new std::function<void()>(std::move(fn)), delete_fn);
  g_source_attach(source, loop_context);
  g_source_unref(source);
}

Waited::Waited() : state_(std::make_shared<State>()) {
  promise = gst_promise_new_with_change_func(promise_changed, new std::shared_ptr<State>(state_), drop_state);
}

Waited::~Waited() { gst_promise_unref(promise); }

Result<const GstStructure*> Waited::reply(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(state_->mutex);
    // The predicate covers spurious wake-ups and a change that came before the wait began.
    if (!state_->done.wait_for(lock, limit, [this] { return state_->changed; })) {
      // The lock is released first because interrupting fires promise_changed, which locks the
      // same non-recursive mutex.
      lock.unlock();
      gst_promise_interrupt(promise);
      // The limit is shown in whole seconds: 5000 ms reads as 5.
      return fail("стек не ответил за {} с", limit.count() / 1000);
    }
  }
  // The state has already changed, so this wait returns at once and only tells a reply apart from
  // an interruption or expiry.
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return fail("стек прервал операцию");
  const GstStructure* reply = gst_promise_get_reply(promise);
  // A null reply is returned as success; callers handle the null themselves.
  if (reply != nullptr && gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = error != nullptr ? error->message : "ошибка без текста";
    if (error != nullptr) g_error_free(error);
    return fail("{}", text);
  }
  return reply;
}

Result<Pipeline> make_pipeline(const std::vector<IceServer>& servers, const std::vector<std::string>& addrs) {
  prepare();
  Pipeline p;
  p.pipeline = gst_bin_new(nullptr);
  // Sinking the floating reference leaves `pipeline` with a plain reference that a single unref
  // releases.
  if (p.pipeline != nullptr) gst_object_ref_sink(p.pipeline);
  p.webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (p.pipeline == nullptr || p.webrtc == nullptr) {
    if (p.pipeline != nullptr) gst_object_unref(p.pipeline);
    if (p.webrtc != nullptr) gst_object_unref(p.webrtc);
    return fail("в GStreamer нет элемента webrtcbin");
  }
  // From here the bin owns the element, so later failures unref only the bin.
  gst_bin_add(GST_BIN(p.pipeline), p.webrtc);
  g_object_set(p.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

  // The element takes one STUN server, so the first STUN URL in list order wins and later ones are
  // skipped; every TURN URL is offered.
  bool stun_set = false;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      auto converted = stack_url(url, server.username, server.credential);
      // One malformed URL fails the whole connection rather than being skipped.
      if (!converted) {
        gst_object_unref(p.pipeline);
        return fail_with(converted.error());
      }
      if (converted->turn) {
        gboolean added = FALSE;
        g_signal_emit_by_name(p.webrtc, "add-turn-server", converted->url.c_str(), &added);
        if (!added) log::err("rtc", "сервер TURN не принят: {}", url);
      } else if (!stun_set) {
        g_object_set(p.webrtc, "stun-server", converted->url.c_str(), nullptr);
        stun_set = true;
      }
    }
  }

  // Only the listed addresses, UDP only.
  GstWebRTCICE* ice = nullptr;
  // The getters return new references: the agent is released at the unref of `agent` and the ICE
  // object at gst_object_unref(ice).
  g_object_get(p.webrtc, "ice-agent", &ice, nullptr);
  if (ice != nullptr) {
    set_if_known(ice, "ice-tcp", FALSE);
    set_if_known(ice, "ice-udp", TRUE);
    NiceAgent* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
      g_object_get(ice, "agent", &agent, nullptr);
    }
    if (agent != nullptr) {
      set_if_known(agent, "ice-tcp", FALSE);
      for (const auto& entry : addrs) {
        const std::string host = entry.substr(0, entry.rfind(':'));
        if (host == "0.0.0.0") continue;  // every interface: the agent's own choice
        NiceAddress address;
        nice_address_init(&address);
        // Entries that do not parse as an address are skipped silently.
        if (nice_address_set_from_string(&address, host.c_str())) nice_agent_add_local_address(agent, &address);
      }
      g_object_unref(agent);
    }
    gst_object_unref(ice);
  }
  return p;
}

Result<std::string> offer_as_local(GstElement* webrtc) {
  Waited made;
  g_signal_emit_by_name(webrtc, "create-offer", nullptr, made.promise);
  auto reply = made.reply();
  if (!reply) return fail_with(reply.error().context("создать предложение"));
  GstWebRTCSessionDescription* offer = nullptr;
  // The description is copied out of the reply, which the promise keeps, and freed once the second
  // step has finished.
  gst_structure_get(*reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  if (offer == nullptr) return fail_with(Error("стек не дал предложения").context("создать предложение"));
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  // An offer that cannot be rendered as text gives an empty SDP rather than an error.
  std::string sdp = text != nullptr ? text : "";
  g_free(text);
  Waited set;
  g_signal_emit_by_name(webrtc, "set-local-description", offer, set.promise);
  auto done = set.reply();
  // The copy is freed whether the second step succeeded or not, after the element has been handed
  // it.
  gst_webrtc_session_description_free(offer);
  if (!done) return fail_with(done.error().context("локальное описание"));
  return sdp;
}

std::string enum_nick(GType type, int value) {
  GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
  GEnumValue* v = g_enum_get_value(klass, value);
  // A value missing from the enum comes back as its number in text: 7 gives "7".
  std::string nick = v != nullptr ? v->value_nick : std::to_string(value);
  g_type_class_unref(klass);
  return nick;
}

}  // namespace tandro::rtc
