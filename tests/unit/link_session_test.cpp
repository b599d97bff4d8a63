// The relay link in this process against a relay scripted by the test, on
// loopback, with the fake platform as the desktop.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/input.h"
#include "core/json.h"
#include "link/connection.h"
#include "link/dispatch.h"
#include "link/sender.h"
#include "places/journal.h"
#include "platform/fake/fake_platform.h"
#include "scripted_relay.h"
#include "screen/records.h"
#include "screen/screen.h"
#include "temp_dir.h"

namespace tandro::link {
namespace {

namespace asio = boost::asio;
namespace fake = platform::fake;
using namespace std::chrono_literals;
using Frame = testing::ScriptedRelay::Frame;

// The runtime for the link under test: two threads and the injecting thread.
struct Runtime {
  Runtime() {
    // Two threads run io, and the work guard keeps run from returning while no work is queued.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    // Releasing the guard and stopping io lets both run calls return, so the joins finish.
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  // Outlives the runtime: coroutines still held by io own injector sources.
  input::Injector injector;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
};

// A binary frame to an operator begins with the place byte, followed by the record kind.
bool is_binary_for(const Frame& f, uint8_t place, uint8_t kind) {
  return f.binary && f.data.size() >= 2 && uint8_t(f.data[0]) == place && uint8_t(f.data[1]) == kind;
}

struct LinkFixture : ::testing::Test {
  void SetUp() override {
    fake::reset();
    input::clear_area();
    // One display of 1000 × 100 at the origin, so relative coordinates map to known pixels.
    fake::set_displays({{1, {0, 0, 1000, 100}, 1000, 100, {}, true}}, 1);
    // The guess and password counters are process-wide, so each test starts with them cleared; the
    // journal queue is drained below for the same reason.
    guesses().reset();
    secret::FAILURES.store(0);
    secret::LOCKED_UNTIL.store(0);
    app.code = std::make_shared<const std::string>("123456");
    (void)secret_link::забрать_очередь();
  }

  LinkOptions options() {
    LinkOptions o;
    o.injector = &rt.injector;
    // A short journal period lets queued lines reach the relay quickly.
    o.journal_every = 100ms;
    o.binding_secret = [] { return std::optional<std::string>("секрет-привязки"); };
    return o;
  }

  std::future<Result<void>> dial(LinkOptions o) {
    // Each dial runs on its own strand, and the future holds dial_once's result once the
    // connection ends.
    return asio::co_spawn(asio::make_strand(rt.io), dial_once(relay.url(), "149191759", app, o), asio::use_future);
  }

  // The status record (kind 8) of a place, skipping other frames.
  std::optional<uint8_t> next_status(uint8_t place) {
    auto f = relay.next_where([&](const Frame& f) { return is_binary_for(f, place, 8); });
    // A status record is exactly three bytes: the place, kind 8 and the state.
    if (!f || f->data.size() != 3) return std::nullopt;
    return uint8_t(f->data[2]);
  }

  testing::HomeScope home;
  AppState app;
  testing::ScriptedRelay relay;
  Runtime rt;
};

TEST_F(LinkFixture, HelloHealthJournalAndAnOperatorThroughTheCode) {
  app.consent_disabled = true;
  auto done = dial(options());

  auto hello = relay.next();
  ASSERT_TRUE(hello);
  EXPECT_FALSE(hello->binary);
  // Over plain ws the binding secret stays home.
  EXPECT_EQ(hello->data, R"({"id":"149191759","version":"1.58.0","адресные_кадры":true,"сеанс_на_каждого":true})");
  auto health = relay.next();
  ASSERT_TRUE(health);
  // The second text frame is the health report.
  EXPECT_EQ(json::parse(health->data)->at("t"), "health");

  secret_link::в_журнал("проверка журнала");
  auto journal = relay.next_where([](const Frame& f) { return !f.binary && f.data.find("журнал") != std::string::npos; });
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->data, R"({"t":"журнал","строка":"проверка журнала"})");

  // Slot 259 keeps only its low byte, so the operator sits at place 3.
  relay.send_text(R"({"t":"operator","slot":259,"op":"op-1","кто":"Анна"})");
  auto monitors = relay.next_where([](const Frame& f) { return f.binary; });
  ASSERT_TRUE(monitors);
  // The first binary frames for the new place are a kind 12 record, then a kind 9 record carrying
  // the version text, then the status.
  EXPECT_TRUE(is_binary_for(*monitors, 3, 12));
  auto version = relay.next_where([](const Frame& f) { return f.binary; });
  ASSERT_TRUE(version);
  EXPECT_EQ(version->data, std::string("\x03\x09\x06") + "1.58.0");
  EXPECT_EQ(next_status(3), kCodeNeeded);

  // Input before the code does nothing.
  relay.send_text(R"({"slot":3,"t":"move","x":0.5,"y":0.5})");
  // The move sent before any code must not reach the desktop; posted() is checked after the wrong
  // codes.
  relay.send_text(R"({"slot":3,"t":"code","code":"000000"})");
  EXPECT_EQ(next_status(3), kWrong);
  // A second wrong code leaves the state as it was, and is answered all the same.
  relay.send_text(R"({"slot":3,"t":"code","code":"000001"})");
  EXPECT_EQ(next_status(3), kWrong);
  EXPECT_TRUE(fake::posted().empty());

  relay.send_text(R"({"slot":3,"t":"code","code":"123456"})");
  // Open: the bus now reaches the operator with his place in front.
  Bytes note;
  append_status(note, 42);
  // The note is resent every 100 ms, up to 50 times, until a copy for place 3 with state 42 comes
  // back, so the test does not depend on when the sender starts reading the bus.
  for (int i = 0; i < 50; ++i) {
    send_frame(app.bus, Bytes(note));
    if (relay.next_where([](const Frame& f) { return is_binary_for(f, 3, 8) && f.data.size() == 3 && f.data[2] == 42; },
                         100ms)) {
      break;
    }
    ASSERT_LT(i, 49) << "the bus never reached the operator";
  }
  relay.send_text(R"({"slot":3,"t":"move","x":0.5,"y":0.5})");
  for (int i = 0; i < 100 && fake::posted().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(fake::posted().size(), 1u);
  // x 0.5 and y 0.5 on the 1000 × 100 display give the point 500, 50.
  EXPECT_EQ(fake::posted()[0].at, (platform::Point{500, 50}));

  // Dropping the relay ends the connection, and dial_once then finishes with success.
  relay.drop();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  // Every sender ended with the connection.
  for (int i = 0; i < 100 && app.bus.subscriber_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(app.bus.subscriber_count(), 0u);
}

TEST_F(LinkFixture, BadInputNeverEndsTheLink) {
  auto done = dial(options());
  ASSERT_TRUE(relay.next());  // hello
  // Malformed JSON, wrong member types, places with no watcher, a lone surrogate and a negative
  // monitor; each round sends them all, followed by a short binary frame, 20 times.
  const char* junk[] = {
      "", "null", "[]", "[1,{\"t\":\"code\"}]", "{", "\"x\"", "17", R"({"t":null})", R"({"t":["operator"]})",
      R"({"t":"operator","slot":{"a":1},"op":5,"кто":[1]})", R"({"t":"code","slot":0,"code":123})",
      R"({"t":"code","slot":200})", R"({"t":"operator_gone","slot":201})", R"({"t":"ice","servers":7})",
      R"({"t":"rtc-offer","slot":0,"sdp":1})", R"({"t":"file-chunk","slot":0,"data":"@@"})",
      R"({"t":"move","slot":0,"x":"a"})", R"({"t":"key","slot":0,"code":{}})",
      R"({"t":"text","slot":0,"s":"\ud800"})", R"({"slot":0,"t":"monitor","n":-4})",
  };
  for (int round = 0; round < 20; ++round) {
    for (const char* j : junk) relay.send_text(j);
    relay.send_binary(std::string("\x00\x01\x02", 3));
  }
  // 100000 opening brackets check that deep nesting neither crashes the link nor ends it.
  std::string deep(100000, '[');
  relay.send_text(deep);
  // A valid operator sent after all the junk still gets a status, so the link kept dispatching.
  relay.send_text(R"({"t":"operator","slot":5,"op":"later"})");
  EXPECT_EQ(next_status(5), kCodeNeeded);
  // wait_for(0s) checks, without waiting, that the link is still running.
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(fake::posted().empty()) << "nothing unlocked by junk";
  relay.drop();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST_F(LinkFixture, ASilentRelayIsLeftWithinTheIdleTime) {
  auto o = options();
  // A one-second idle timeout: once the relay goes silent, the link must end within 8 s, and end
  // as a normal finish.
  o.idle_timeout = 1s;
  auto done = dial(o);
  ASSERT_TRUE(relay.next());
  relay.go_silent();
  ASSERT_EQ(done.wait_for(8s), std::future_status::ready) << "the link never noticed the silence";
  EXPECT_TRUE(done.get());
}

TEST_F(LinkFixture, AnAnsweringRelayStaysUpPastTheIdleTime) {
  auto o = options();
  o.idle_timeout = 1s;
  auto done = dial(o);
  ASSERT_TRUE(relay.next());
  // The relay answers pings, so three idle timeouts pass with the link still up.
  EXPECT_EQ(done.wait_for(3s), std::future_status::timeout) << "pings answered, the link must stay";
  relay.drop();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST_F(LinkFixture, NoRelayIsAnError) {
  LinkOptions o = options();
  // Nothing listens on port 1 of loopback, so the dial fails and the error chain names the
  // address.
  auto done = asio::co_spawn(asio::make_strand(rt.io), dial_once("ws://127.0.0.1:1/agent", "1", app, o), asio::use_future);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().with_causes().find("соединение с 127.0.0.1:1"), std::string::npos);
}

// Every operator event kind against every access state, through the dispatcher.
struct Gate : ::testing::Test {
  void SetUp() override {
    fake::reset();
    input::clear_area();
    // Two displays side by side, and a known pasteboard text, so any clipboard change shows in
    // acted().
    fake::set_displays({{1, {0, 0, 1000, 100}, 1000, 100, {}, true}, {2, {1000, 0, 1000, 100}, 1000, 100, {}, false}},
                       1);
    fake::set_pasteboard_text("было");
    session.app.code = std::make_shared<const std::string>("123456");
    session.strand = asio::make_strand(rt.io);
    session.injector = &rt.injector;
    // The relay sink discards everything, because Gate only looks at local traces.
    session.sink = std::make_shared<RelaySink>(
        session.strand, [](bool, asio::const_buffer) -> asio::awaitable<boost::system::error_code> { co_return boost::system::error_code{}; });
    session.texts = std::make_shared<OutgoingTexts>(session.strand);
    session.access = std::make_shared<Access>();
    session.access->app = session.app;
    Смотрящий w;
    w.op = "op";
    // A single watcher at place 0, whose state each test sets directly.
    session.access->watchers.emplace(0, w);
  }
  void run(const std::string& text) {
    asio::co_spawn(session.strand, dispatch(session, text), asio::use_future).get();
    // Draining the injector waits until any input queued by the dispatch has been applied.
    rt.injector.drain();
  }
  // Whether the event left any trace on the desktop or the shared flags.
  bool acted() {
    // Any posted event, raised request flag, selected monitor, changed pasteboard or pending bus
    // note counts as acting.
    const bool any = !fake::posted().empty() || session.app.full_frame_requested->load() ||
                     session.app.selected_monitor->load() != kNoMonitor || session.app.keyframe_requested->load() ||
                     platform::pasteboard_text() != std::optional<std::string>("было") ||
                     session.app.bus.pending() > 0;
    return any;
  }
  void reset_traces() {
    // Clears posted events and restores every baseline that acted() compares against.
    fake::take_posted();
    fake::set_pasteboard_text("было");
    session.app.full_frame_requested->store(false);
    session.app.cursor_shape_requested->store(false);
    session.app.selected_monitor->store(kNoMonitor);
    session.app.keyframe_requested->store(false);
  }
  testing::HomeScope home;
  Runtime rt;
  LinkSession session;
};

TEST_F(Gate, NothingPassesWithoutStateTwo) {
  auto sub = session.app.bus.subscribe();  // so that published notes are held
  const char* events[] = {
      R"({"t":"move","x":0.5,"y":0.5})",   R"({"t":"down","x":0,"y":0,"btn":"left"})",
      R"({"t":"up","x":0,"y":0,"btn":"left"})", R"({"t":"wheel","x":0,"y":0,"dy":120})",
      R"({"t":"key","code":"KeyA","down":true})", R"({"t":"text","s":"ы"})",
      R"({"t":"refresh"})",                 R"({"t":"monitor","n":1})",
      R"({"t":"keyframe"})",                R"({"t":"clipboard","s":"чужое"})",
      R"({"t":"sas"})",
  };
  // Every state from 1 to 6 is tried against each event, and only kOpen may leave a trace.
  for (uint8_t state = 1; state <= 6; ++state) {
    session.access->watchers.at(0).access->store(state);
    for (const char* e : events) {
      reset_traces();
      // Empties the subscription so that pending() counts only notes from this event.
      while (sub.try_receive().kind != Received::Kind::nothing) {
      }
      run(e);
      // Injection happens on the injecting thread; the dispatcher waited for it.
      EXPECT_EQ(acted(), state == kOpen) << "state " << int(state) << ": " << e;
    }
  }
}

// Roads of one message, with channel doubles.
struct Roads_ : ::testing::Test {
  Roads_() {
    strand = asio::make_strand(rt.io);
    sink = std::make_shared<RelaySink>(strand, [this](bool binary, asio::const_buffer b) -> asio::awaitable<boost::system::error_code> {
      const auto* p = static_cast<const uint8_t*>(b.data());
      relayed.push_back({binary, std::vector<uint8_t>(p, p + b.size())});
      co_return boost::system::error_code{};
    });
  }
  bool send(const Bytes& message) {
    // Roads bound to the recording sink, the channel slots, the budget, place 9 and the last road
    // used.
    Roads r{sink.get(), &slots, app.budget, 9, &last, &app.full_frame_requested};
    return asio::co_spawn(strand, send_binary(message, r), asio::use_future).get();
  }
  // A channel double that waits for delay when one is set, then either fails or records the piece.
  static ChannelHandle channel(std::vector<Bytes>* pieces, bool fail, std::chrono::milliseconds delay = 0ms) {
    return {[pieces, fail, delay](std::span<const uint8_t> piece) -> asio::awaitable<Result<void>> {
      if (delay.count() > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, delay);
        co_await t.async_wait(asio::use_awaitable);
      }
      if (fail) co_return fail_with(Error("канал закрыт"));
      pieces->emplace_back(piece.begin(), piece.end());
      co_return Result<void>{};
    }};
  }
  Runtime rt;
  AppState app;
  asio::strand<asio::io_context::executor_type> strand{asio::make_strand(rt.io)};
  std::shared_ptr<RelaySink> sink;
  std::vector<std::pair<bool, std::vector<uint8_t>>> relayed;
  ChannelSlots slots;
  Road last = Road::none;
};

TEST_F(Roads_, RelayWhenNoChannelThenReliableThenBackOnFailure) {
  const Bytes patch = {8, 2};
  ASSERT_TRUE(send(patch));
  ASSERT_EQ(relayed.size(), 1u);
  // With no channel the relay carries the message with place 9 in front, and relay_bytes counts
  // only the 2 message bytes.
  EXPECT_EQ(relayed[0].second, (std::vector<uint8_t>{9, 8, 2}));
  EXPECT_TRUE(relayed[0].first);
  EXPECT_EQ(app.budget->relay_bytes.load(), 2u);
  EXPECT_FALSE(app.full_frame_requested->load());

  std::vector<Bytes> reliable;
  slots.reliable = channel(&reliable, false);
  ASSERT_TRUE(send(patch));
  ASSERT_EQ(reliable.size(), 1u);
  EXPECT_EQ(reliable[0], (Bytes{3, 8, 2}));
  EXPECT_EQ(app.budget->direct_bytes.load(), 2u);
  // Moving from the relay to the direct channel asks for a full frame.
  EXPECT_TRUE(app.full_frame_requested->exchange(false)) << "the road changed";

  slots.reliable = channel(&reliable, true);
  const uint64_t before = app.budget->bandwidth.load();
  // The failing channel is emptied and the bandwidth estimate halved; the message goes by relay
  // instead, again asking for a full frame.
  ASSERT_TRUE(send(patch));
  EXPECT_FALSE(slots.get_reliable()) << "a failed channel is emptied";
  EXPECT_EQ(app.budget->bandwidth.load(), before / 2);
  EXPECT_EQ(relayed.size(), 2u);
  EXPECT_TRUE(app.full_frame_requested->load());
}

TEST_F(Roads_, StalledChannelTimesOutToTheRelay) {
  std::vector<Bytes> reliable;
  // A 1500 ms delay is longer than send_binary waits, so it gives up on the channel, empties its
  // slot and uses the relay.
  slots.reliable = channel(&reliable, false, 1500ms);
  ASSERT_TRUE(send({8, 1}));
  EXPECT_TRUE(reliable.empty());
  EXPECT_EQ(relayed.size(), 1u);
  EXPECT_FALSE(slots.get_reliable());
}

TEST_F(Roads_, VideoOnlyTakesTheFastRoad) {
  std::vector<Bytes> fast, reliable;
  slots.fast = channel(&fast, false);
  slots.reliable = channel(&reliable, false);
  Bytes video;
  append_video(video, 0, 0, 2, 2, 0, std::vector<uint8_t>{1, 2, 3});
  // A message made only of video records goes on the fast channel.
  ASSERT_TRUE(send(video));
  EXPECT_EQ(fast.size(), 1u);
  EXPECT_TRUE(reliable.empty());
  Bytes mixed = video;
  append_status(mixed, 2);
  // Adding a status record makes the message mixed, so it takes the reliable channel instead.
  ASSERT_TRUE(send(mixed));
  EXPECT_EQ(fast.size(), 1u);
  EXPECT_EQ(reliable.size(), 1u);
  // only_video is false for a non-video record and for an empty message.
  EXPECT_FALSE(only_video(Bytes{7, 0}));
  EXPECT_FALSE(only_video({}));
}

TEST_F(Roads_, ClosedRelayFails) {
  // Once the sink is closed, send_binary reports failure and nothing is recorded.
  asio::co_spawn(strand, sink->close(), asio::use_future).get();
  EXPECT_FALSE(send({8, 1}));
  EXPECT_TRUE(relayed.empty());
}

}  // namespace
}  // namespace tandro::link
