/*
 * Answers a page's WebRTC offer and carries the data channels that follow. answer builds a
 * pipeline, connects GStreamer signals to a shared Live record and returns a Session with the
 * answer SDP. The page's channels are tracked as Channel records and, once open, placed into the
 * caller's slots with a send function that waits for buffer room. Stack callbacks arrive on
 * GStreamer threads and mostly move to the loop thread through on_loop; anything that touches the
 * caller's Wiring goes through with_wiring, which the Session destructor closes before the
 * pipeline is taken down on the loop. Local candidates are held until answer_sent is called.
 */
#include "rtc/session.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gst/sdp/sdp.h>

#include "core/log.h"
#include "core/text.h"
#include "link/protocol.h"
#include "rtc/local_addrs.h"
#include "rtc/stack.h"
#include "rtc/stack_gst.h"

// GCC 12 mistakes the coroutine frame's own allocator pair for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tandro::rtc {
namespace {

namespace asio = boost::asio;

// Counts Live records in existence, including those kept past their session by late handlers;
// live_count reads it.
std::atomic<size_t> lives{0};

// How often send_piece rechecks the buffered amount while it stays above kBufferedHigh.
constexpr auto kBufferPoll = std::chrono::milliseconds(2);
// Handlers already running when a connection is taken down finish within
// this time; its handler record is kept that long.
constexpr auto kGrace = std::chrono::seconds(2);
// The longest candidate line add_candidate accepts, in bytes.
constexpr size_t kMaxCandidate = 1024;

}  // namespace

// One data channel of the page's, shared by its slot handle and the handlers.
struct Channel {
  // Taken with g_object_ref in on_data_channel and dropped in the destructor.
  GstWebRTCDataChannel* channel = nullptr;  // a reference of our own
  // A raw back pointer; the open and close handlers turn it into a shared_ptr with weak_from_this
  // before queueing work.
  Live* live = nullptr;
  std::string label;
  bool fast = false;
  // Cleared on close and at the session's end; send_piece checks it before each send and while
  // waiting.
  std::atomic<bool> open{false};
  // exchange(true) in opened lets a channel fill a slot only once, though both the on-open signal
  // and the ready-state check can report it.
  std::atomic<bool> announced{false};
  // Makes the first delivered message be logged once.
  std::atomic<bool> first_message{true};
  ~Channel() {
    if (channel != nullptr) g_object_unref(channel);
  }
};

struct Live : std::enable_shared_from_this<Live> {
  // The caller's side: its queues belong to its runtime, which may be gone
  // once the session is, so the session's end takes the wiring out at once
  // rather than when the last late handler lets go of `Live`. Stack threads
  // use it only through with_wiring().
  std::mutex wiring_mutex;
  Wiring wiring;               // under `wiring_mutex` once the session runs
  std::atomic<bool> ended{false};  // set under `wiring_mutex`
  Pipeline pipe;
  // answer_steps sets it before set-local-description; on_ice_candidate reads it without a lock.
  std::vector<Section> sections;  // of the answer; set before candidates flow
  // Counts distinct channels announced open; channels_opened reads it.
  std::atomic<size_t> opened{0};
  std::mutex mutex;
  std::vector<std::shared_ptr<Channel>> channels;
  // Candidates found before the answer left are held until it has: the
  // page cannot take a candidate before the answer.
  bool answer_sent = false;  // under `mutex`
  // Messages held under mutex; answer_sent swaps them out and sends them in order.
  std::vector<std::string> held;
  int last_connection_state = -1;  // loop thread only
  int last_gathering_state = -1;   // loop thread only

  Live() { ++lives; }
  ~Live() { --lives; }
};

namespace {

// Runs `use` on the wiring unless the session has ended; the end waits for
// a use under way.
template <class Use>
void with_wiring(Live& live, Use&& use) {
  // Held for the whole use, so the destructor's taking of the wiring waits for a use under way,
  // and no use starts after ended is set.
  std::lock_guard lock(live.wiring_mutex);
  if (live.ended.load()) return;
  use(live.wiring);
}

// Polls every kBufferPoll while the buffered amount is above kBufferedHigh, failing if the channel
// closes or the timer is cancelled, then sends the piece as one data-channel message. piece is a
// span, so the caller must keep its bytes alive until the awaitable finishes.
asio::awaitable<Result<void>> send_piece(std::shared_ptr<Channel> c, std::span<const uint8_t> piece) {
  asio::steady_timer wait(co_await asio::this_coro::executor);
  for (;;) {
    if (!c->open.load()) co_return fail("канал закрыт");
    guint64 buffered = 0;
    g_object_get(c->channel, "buffered-amount", &buffered, nullptr);
    if (buffered <= kBufferedHigh) break;
    wait.expires_after(kBufferPoll);
    // as_tuple turns a cancelled or failed wait into an error code rather than an exception.
    auto [ec] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail("отправка прервана");
  }
  // The piece is copied into GBytes; the local reference is dropped once the send returns.
  GBytes* bytes = g_bytes_new(piece.data(), piece.size());
  GError* error = nullptr;
  const bool sent = gst_webrtc_data_channel_send_data_full(c->channel, bytes, &error);
  g_bytes_unref(bytes);
  if (!sent) {
    std::string text = error != nullptr ? error->message : "канал не принял кусок";
    if (error != nullptr) g_error_free(error);
    co_return fail("{}", text);
  }
  co_return Result<void>{};
}

// Loop thread.
void opened(Live& live, const std::shared_ptr<Channel>& c) {
  // Under the wiring's lock, so that a channel never fills a slot after the
  // session's end has emptied them.
  with_wiring(live, [&](Wiring& wiring) {
    // The second of two reports of the same channel stops here.
    if (c->announced.exchange(true)) return;
    c->open.store(true);
    ++live.opened;
    if (c->fast) {
      log::out("rtc", "быстрый канал открыт ({}) — видео пойдёт без гарантий доставки", c->label);
    } else {
      log::out("rtc", "КАНАЛ ДАННЫХ ОТКРЫТ ({}) — ввод и кадры пойдут напрямую", c->label);
    }
    link::ChannelHandle handle;
    handle.owner = c.get();
    // The handle holds a shared_ptr to the Channel, keeping it and its GStreamer reference alive
    // as long as the handle is; owner is the pointer closed and the destructor pass to empty_if.
    handle.send = [c](std::span<const uint8_t> piece) { return send_piece(c, piece); };
    wiring.slots->put(c->fast, std::move(handle));
  });
}

// Loop thread.
void closed(Live& live, const std::shared_ptr<Channel>& c) {
  c->open.store(false);
  // A channel that never filled a slot has nothing to take back.
  if (!c->announced.load()) return;
  with_wiring(live, [&](Wiring& wiring) {
    log::out("rtc", "канал данных закрыт ({}), всё вернётся через посредника", c->label);
    wiring.slots->empty_if(c->fast, c.get());
  });
}

// Turns raw handler data back into the owning shared_ptr; null when the pointer is not in the
// list.
std::shared_ptr<Channel> find_channel(Live& live, Channel* raw) {
  std::lock_guard lock(live.mutex);
  for (auto& c : live.channels) {
    if (c.get() == raw) return c;
  }
  return nullptr;
}

void on_channel_open(GstWebRTCDataChannel*, gpointer data) {
  auto* raw = static_cast<Channel*>(data);
  // Runs on a stack thread; nothing is queued once Live can no longer be locked.
  auto live = raw->live->weak_from_this().lock();
  if (!live) return;
  on_loop([live, raw] {
    if (auto c = find_channel(*live, raw)) opened(*live, c);
  });
}

void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
  auto* raw = static_cast<Channel*>(data);
  // Cleared at once on the stack thread, so sends stop before the loop gets to closed().
  raw->open.store(false);
  auto live = raw->live->weak_from_this().lock();
  if (!live) return;
  on_loop([live, raw] {
    if (auto c = find_channel(*live, raw)) closed(*live, c);
  });
}

void deliver(Channel& c, std::string text) {
  // A cheap check before the UTF-8 scan; with_wiring checks again under its lock.
  if (c.live->ended.load()) return;
  // Only valid UTF-8 reaches the caller's input; other bytes are logged and dropped.
  if (!text::is_utf8(text)) {
    log::err("rtc", "в канале не текст: {}", "байты не в UTF-8");
    return;
  }
  with_wiring(*c.live, [&](Wiring& wiring) {
    if (c.first_message.exchange(false)) log::out("rtc", "первый ввод пришёл напрямую, минуя посредника");
    wiring.input(std::move(text));
  });
}

void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  gsize size = 0;
  const auto* p = bytes != nullptr ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  // Binary messages are taken as text too; size bytes are copied, so zero bytes inside stay.
  deliver(*static_cast<Channel*>(data), std::string(p != nullptr ? p : "", size));
}

void on_message_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  deliver(*static_cast<Channel*>(data), std::string(text != nullptr ? text : ""));
}

void on_channel_error(GstWebRTCDataChannel*, GError* error, gpointer data) {
  auto* c = static_cast<Channel*>(data);
  if (c->live->ended.load()) return;
  log::err("rtc", "ошибка канала данных: {}", error != nullptr ? error->message : "без текста");
}

// The page's channels arrive here on a stack thread that holds the element's
// lock: its properties are read later, on the loop.
void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto* raw = static_cast<Live*>(data);
  auto live = raw->weak_from_this().lock();
  // A channel that arrives after the end is neither tracked nor connected.
  if (!live || live->ended.load()) return;
  auto c = std::make_shared<Channel>();
  // A reference of our own keeps the channel object alive for as long as the Channel record is.
  c->channel = static_cast<GstWebRTCDataChannel*>(g_object_ref(channel));
  c->live = raw;
  {
    std::lock_guard lock(live->mutex);
    live->channels.push_back(c);
  }
  // Handler data is the Channel's raw pointer; live->channels keeps the shared_ptr alive as long
  // as Live, and the destructor disconnects by this same pointer.
  g_signal_connect(channel, "on-open", G_CALLBACK(on_channel_open), c.get());
  g_signal_connect(channel, "on-close", G_CALLBACK(on_channel_close), c.get());
  g_signal_connect(channel, "on-message-data", G_CALLBACK(on_message_data), c.get());
  g_signal_connect(channel, "on-message-string", G_CALLBACK(on_message_string), c.get());
  g_signal_connect(channel, "on-error", G_CALLBACK(on_channel_error), c.get());
  on_loop([live, c] {
    gchar* label = nullptr;
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(c->channel, "label", &label, "ready-state", &state, nullptr);
    c->label = label != nullptr ? label : "";
    g_free(label);
    // The label "tandro-fast" selects the fast slot; every other label selects the reliable one.
    c->fast = c->label == "tandro-fast";
    // Channels the page made are often open already.
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) opened(*live, c);
  });
}

void on_ice_candidate(GstElement*, guint mline, gchar* text, gpointer data) {
  auto* live = static_cast<Live*>(data);
  // Empty text marks the end of gathering and is not sent.
  if (live->ended.load() || text == nullptr || *text == '\0') return;
  log::out("rtc", "свой кандидат: {}", text);
  Candidate c;
  c.candidate = text;
  // Lines always leave with the prefix, the same one add_candidate requires of candidates coming
  // in.
  if (!c.candidate.starts_with("candidate:")) c.candidate = "candidate:" + c.candidate;
  c.sdp_mline_index = mline;
  // An index beyond the answer's sections leaves mid and ufrag unset.
  if (mline < live->sections.size()) {
    const Section& s = live->sections[mline];
    if (!s.mid.empty()) c.sdp_mid = s.mid;
    if (!s.ufrag.empty()) c.username_fragment = s.ufrag;
  }
  with_wiring(*live, [&](Wiring& wiring) {
    std::string message = link::rtc_ice(wiring.place, candidate_json(c));
    {
      std::lock_guard lock(live->mutex);
      // Checked under mutex, as answer_sent swaps the list, so each message is either held and
      // flushed later or sent now, never lost between the two.
      if (!live->answer_sent) {
        live->held.push_back(std::move(message));
        return;
      }
    }
    wiring.send_text(std::move(message));
  });
}

void on_connection_state(GObject*, GParamSpec*, gpointer data) {
  auto live = static_cast<Live*>(data)->weak_from_this().lock();
  if (!live) return;
  on_loop([live] {
    if (live->ended.load()) return;
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(live->pipe.webrtc, "connection-state", &state, nullptr);
    if (static_cast<int>(state) == live->last_connection_state) return;
    live->last_connection_state = static_cast<int>(state);
    log::out("rtc", "состояние прямого соединения: {}",
             enum_nick(GST_TYPE_WEBRTC_PEER_CONNECTION_STATE, static_cast<int>(state)));
  });
}

void on_gathering_state(GObject*, GParamSpec*, gpointer data) {
  auto live = static_cast<Live*>(data)->weak_from_this().lock();
  if (!live) return;
  on_loop([live] {
    if (live->ended.load()) return;
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(live->pipe.webrtc, "ice-gathering-state", &state, nullptr);
    if (static_cast<int>(state) == live->last_gathering_state) return;
    live->last_gathering_state = static_cast<int>(state);
    log::out("rtc", "сбор кандидатов: {}", enum_nick(GST_TYPE_WEBRTC_ICE_GATHERING_STATE, static_cast<int>(state)));
  });
}

// Emits the set-description action with a promise and blocks until the stack replies; an error
// reply becomes the failure.
Result<void> set_description(GstElement* webrtc, const char* action, GstWebRTCSessionDescription* description) {
  Waited waited;
  g_signal_emit_by_name(webrtc, action, description, waited.promise);
  auto reply = waited.reply();
  if (!reply) return fail_with(reply.error());
  return {};
}

// Order matters: the offer is set before create-answer, and sections are read from the answer text
// before set-local-description, since setting the local answer starts gathering and
// on_ice_candidate reads sections.
Result<std::string> answer_steps(Live& live, std::string_view offer_sdp) {
  GstElement* webrtc = live.pipe.webrtc;
  GstSDPMessage* sdp = nullptr;
  if (offer_sdp.empty()) return fail_with(Error("пустое предложение").context("разобрать предложение"));
  // The view is copied into a std::string to get a terminating zero.
  if (gst_sdp_message_new_from_text(std::string(offer_sdp).c_str(), &sdp) != GST_SDP_OK || sdp == nullptr) {
    return fail_with(Error("не SDP").context("разобрать предложение"));
  }
  // An offer without media sections is refused before it reaches the stack.
  if (gst_sdp_message_medias_len(sdp) == 0) {
    gst_sdp_message_free(sdp);
    return fail_with(Error("в предложении нет ни одной секции").context("разобрать предложение"));
  }
  GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  auto taken = set_description(webrtc, "set-remote-description", offer);
  gst_webrtc_session_description_free(offer);
  if (!taken) return fail_with(taken.error().context("принять предложение"));

  Waited waited;
  g_signal_emit_by_name(webrtc, "create-answer", nullptr, waited.promise);
  auto reply = waited.reply();
  if (!reply) return fail_with(reply.error().context("создать ответ"));
  GstWebRTCSessionDescription* answer = nullptr;
  // gst_structure_get gives a copy, which is freed below on both paths.
  gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  if (answer == nullptr) return fail_with(Error("стек не дал ответа").context("создать ответ"));
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  std::string answer_sdp = text != nullptr ? text : "";
  g_free(text);
  live.sections = sections(answer_sdp);
  auto set = set_description(webrtc, "set-local-description", answer);
  gst_webrtc_session_description_free(answer);
  if (!set) return fail_with(set.error().context("установить ответ"));
  return answer_sdp;
}

}  // namespace

Session::Session(std::shared_ptr<Live> live) : live_(std::move(live)) {}

// Order: the wiring is taken out under its lock with ended set, so no handler uses it afterwards;
// slots holding this session's channels are emptied on this thread; then the pipeline is stopped
// and the handlers disconnected on the loop.
Session::~Session() {
  auto live = std::move(live_);
  Wiring wiring;
  {
    std::lock_guard lock(live->wiring_mutex);
    live->ended.store(true);
    wiring = std::move(live->wiring);
  }
  {
    std::lock_guard lock(live->mutex);
    for (auto& c : live->channels) {
      c->open.store(false);
      wiring.slots->empty_if(c->fast, c.get());
    }
  }
  on_loop([live] {
    gst_element_set_state(live->pipe.pipeline, GST_STATE_NULL);
    g_signal_handlers_disconnect_by_data(live->pipe.webrtc, live.get());
    {
      std::lock_guard lock(live->mutex);
      for (auto& c : live->channels) g_signal_handlers_disconnect_by_data(c->channel, c.get());
    }
    gst_object_unref(live->pipe.pipeline);
    live->pipe = Pipeline{};
    // An empty delayed task holds the last reference for kGrace, so handlers already running at
    // disconnection still find Live and its channels.
    on_loop_after(std::chrono::duration_cast<std::chrono::milliseconds>(kGrace), [live] {});
  });
}

Result<void> Session::add_candidate(const Candidate& c) {
  auto refused = [](std::string why) { return fail_with(Error(std::move(why)).context("добавить кандидата")); };
  if (c.candidate.empty()) return {};  // the end of the page's candidates
  // At most 1024 bytes, each byte printable ASCII from 0x20 to 0x7e.
  if (c.candidate.size() > kMaxCandidate) return refused("кандидат длиннее 1024 байт");
  if (!c.candidate.starts_with("candidate:")) return refused("строка не начинается с candidate:");
  for (char ch : c.candidate) {
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7e) {
      return refused("в строке кандидата управляющий или не ASCII знак");
    }
  }
  // An index given with the candidate wins; otherwise the mid is looked up among the answer's
  // sections, and the last match is used.
  std::optional<uint32_t> mline = c.sdp_mline_index;
  if (!mline && c.sdp_mid) {
    for (size_t i = 0; i < live_->sections.size(); ++i) {
      if (live_->sections[i].mid == *c.sdp_mid) mline = static_cast<uint32_t>(i);
    }
    if (!mline) return refused(fmt::format("секции {} нет", *c.sdp_mid));
  }
  if (!mline) return refused("не сказано, к какой секции");
  if (*mline >= live_->sections.size()) return refused(fmt::format("секции номер {} нет", *mline));
  g_signal_emit_by_name(live_->pipe.webrtc, "add-ice-candidate", *mline, c.candidate.c_str());
  return {};
}

// Called once the answer has left: later candidates go straight out and held ones are flushed in
// their order.
void Session::answer_sent() {
  std::vector<std::string> held;
  {
    std::lock_guard lock(live_->mutex);
    live_->answer_sent = true;
    held.swap(live_->held);
  }
  with_wiring(*live_, [&](Wiring& wiring) {
    for (auto& m : held) wiring.send_text(std::move(m));
  });
}

size_t Session::channels_opened() const { return live_->opened.load(); }

// When ice yields no servers, one fallback STUN entry is used.
Result<Answered> answer(std::string_view offer_sdp, const std::optional<json::Json>& ice, Wiring wiring) {
  auto servers = ice_servers(ice);
  if (servers.empty()) {
    log::err("rtc", "настроек от посредника нет, беру запасной STUN");
    servers.push_back(fallback_stun());
  }
  const auto addrs = local_udp_addrs();
  auto pipe = make_pipeline(servers, addrs);
  if (!pipe) return fail_with(pipe.error().context("поднять соединение"));

  auto live = std::make_shared<Live>();
  live->wiring = std::move(wiring);
  live->pipe = *pipe;
  g_signal_connect(pipe->webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), live.get());
  g_signal_connect(pipe->webrtc, "on-data-channel", G_CALLBACK(on_data_channel), live.get());
  g_signal_connect(pipe->webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), live.get());
  g_signal_connect(pipe->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), live.get());
  // From here on, dropping the session takes everything down.
  auto session = std::make_unique<Session>(live);

  // Returning here drops session, whose destructor takes the pipeline down.
  if (gst_element_set_state(pipe->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return fail_with(Error("конвейер не запустился").context("поднять соединение"));
  }
  // Runs on the caller's thread and blocks on each of the stack's replies.
  auto sdp = answer_steps(*live, offer_sdp);
  if (!sdp) return fail_with(sdp.error());
  log::out("rtc", "ответ оператору готов, жду соединения");
  return Answered{std::move(session), std::move(*sdp)};
}

size_t live_count() { return lives.load(); }

}  // namespace tandro::rtc
