/*
 * Carries one watcher's share of the frame bus to its operator and chooses a road for every binary
 * message. session_sender first announces the monitors and the version. It then polls the
 * watcher's access state every 200 ms: while the state is open it keeps a bus subscription and
 * forwards each message, and otherwise it drops the subscription and reports state changes. Each
 * message goes through send_binary, which tries the fast channel, then the reliable channel, then
 * the relay. send_binary records the road in the sender's own last_road and raises the shared
 * full-frame request when the road changes. mark_busy's throttle is a single process-wide static
 * shared by all senders.
 */
#include "link/sender.h"

#include <algorithm>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/files.h"
#include "core/log.h"
#include "core/version.h"
#include "link/protocol.h"
#include "places/beside_exe.h"
#include "rtc/pieces.h"
#include "screen/capture.h"
#include "screen/records.h"
#include "screen/screen.h"

// GCC 12 mistakes the coroutine frame's own allocator pair for a mismatch
// (Boost's awaitable frames allocate with aligned_alloc and free with their
// operator delete); the pairing is Boost's and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tandro::link {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Both the bus receive timeout and the pause between state checks, so a change of access or stop
// is noticed within about 200 ms.
constexpr auto kPoll = std::chrono::milliseconds(200);
// Messages older than this when received are logged, at most once per second.
constexpr auto kLateMessage = std::chrono::milliseconds(150);
// Reliable sends that take longer than this are logged with their duration and size.
constexpr auto kSlowDirectSend = std::chrono::milliseconds(60);
constexpr auto kBusyEvery = std::chrono::seconds(10);

// "{:.3}" keeps three significant digits: 12.345 ms becomes "12.3ms" and 1500 ms becomes "1.5s".
std::string human(Clock::duration d) {
  const double ms = std::chrono::duration<double, std::milli>(d).count();
  if (ms < 1000) return fmt::format("{:.3}ms", ms);
  return fmt::format("{:.3}s", ms / 1000);
}

// Sends every piece in turn; the first failing one ends it.
asio::awaitable<Result<void>> send_reliable_pieces(ChannelHandle channel, std::span<const uint8_t> message) {
  // One piece buffer is refilled for every index instead of being allocated per piece.
  rtc::Bytes piece;
  const size_t count = rtc::reliable_piece_count(message.size());
  for (size_t i = 0; i < count; ++i) {
    rtc::reliable_piece(message, i, piece);
    auto sent = co_await channel.send(piece);
    if (!sent) co_return fail_with(sent.error().context("кусок кадра не ушёл в канал"));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> send_fast_pieces(ChannelHandle channel, std::span<const uint8_t> message) {
  rtc::Bytes piece;
  const size_t count = rtc::fast_piece_count(message.size());
  // The frame number is drawn once, so every piece of this message carries the same number.
  const uint16_t frame = rtc::next_fast_frame_number();
  for (size_t i = 0; i < count; ++i) {
    rtc::fast_piece(message, frame, i, piece);
    auto sent = co_await channel.send(piece);
    if (!sent) co_return fail_with(sent.error().context("кусок видео не ушёл в быстрый канал"));
  }
  co_return Result<void>{};
}

// Runs a direct send against the deadline.
asio::awaitable<Result<void>> within_deadline(asio::awaitable<Result<void>> send, std::string_view late) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kDirectDeadline);
  // With awaitable operators, whichever finishes first wins and the other is cancelled. The
  // variant's index says which one finished.
  auto first = co_await (std::move(send) || timer.async_wait(asio::use_awaitable));
  // The send finished first; its result is returned as it is, whether success or failure.
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return fail("{}", late);
}

// Without a last_road pointer nothing is recorded and no full picture is ever requested.
void note_road(Roads& roads, Road road) {
  if (roads.last_road == nullptr) return;
  // A full picture is requested only when an earlier road exists and differs, so the first message
  // after Road::none requests nothing.
  if (*roads.last_road != Road::none && *roads.last_road != road && roads.full_frame_requested) {
    (*roads.full_frame_requested)->store(true);
  }
  *roads.last_road = road;
}

}  // namespace

bool only_video(std::span<const uint8_t> message) {
  if (message.empty()) return false;
  size_t at = 0;
  while (at < message.size()) {
    // A record counts only when it starts with byte 7 and has a whole header left. Bytes 10 to 13
    // of that header hold the payload length, big-endian.
    if (message[at] != 7 || message.size() - at < kVideoHeader) return false;
    const size_t len = (size_t(message[at + 10]) << 24) | (size_t(message[at + 11]) << 16) |
                       (size_t(message[at + 12]) << 8) | size_t(message[at + 13]);
    // A payload that runs past the end rejects the whole message, so the walk succeeds only when
    // the last record ends exactly at the message end.
    if (message.size() - at - kVideoHeader < len) return false;
    at += kVideoHeader + len;
  }
  return true;
}

asio::awaitable<bool> send_binary(std::span<const uint8_t> message, Roads roads) {
  // The fast road is tried only for video-only messages that fast_piece_count will split, meaning
  // a count other than zero.
  if (only_video(message) && rtc::fast_piece_count(message.size()) != 0) {
    if (auto fast = roads.slots->get_fast()) {
      auto sent = co_await within_deadline(send_fast_pieces(*fast, message), "быстрый канал не ответил за секунду");
      if (sent) {
        roads.budget->direct_bytes.fetch_add(message.size());
        note_road(roads, Road::fast);
        co_return true;
      }
      // A failed fast send cuts the budget and empties the slot under its mutex, so later messages
      // skip the fast road. This message falls through to the reliable road.
      back_off_logged(roads.budget);
      log::out("rtc", "быстрый канал отвалился, видео пойдёт надёжным: {}", sent.error().with_causes());
      std::lock_guard lock(roads.slots->mutex);
      roads.slots->fast.reset();
    }
  }
  if (auto reliable = roads.slots->get_reliable()) {
    const auto start = Clock::now();
    auto sent = co_await within_deadline(send_reliable_pieces(*reliable, message),
                                         "не ответил за секунду — считаю мёртвым");
    // The measured time includes a send that ran out its deadline, though only successful sends
    // log it.
    const auto took = Clock::now() - start;
    if (sent) {
      if (took > kSlowDirectSend) log::out("rtc", "отправка кадра ждала {} (байт {})", human(took), message.size());
      roads.budget->direct_bytes.fetch_add(message.size());
      note_road(roads, Road::reliable);
      co_return true;
    }
    back_off_logged(roads.budget);
    log::out("rtc", "напрямую не ушло, возвращаюсь на посредника: {}", sent.error().with_causes());
    std::lock_guard lock(roads.slots->mutex);
    roads.slots->reliable.reset();
  }
  // The relay fallback carries the place byte. relay_bytes counts the message without that byte.
  const auto frame = addressed(roads.place, message);
  // This is the only path that returns false: the relay itself refused or failed.
  if (!co_await roads.relay->send_binary(frame)) co_return false;
  roads.budget->relay_bytes.fetch_add(message.size());
  note_road(roads, Road::relay);
  co_return true;
}

void mark_busy(Clock::time_point now) {
  // The minimum value stands for "never written", so the first call always writes the file.
  static std::atomic<int64_t> last{std::numeric_limits<int64_t>::min()};
  const int64_t at = now.time_since_epoch().count();
  int64_t before = last.load();
  const int64_t every = std::chrono::duration_cast<Clock::duration>(kBusyEvery).count();
  // A failed compare_exchange reloads `before`, so the 10-second check is repeated against the
  // winner's time. Only the thread whose exchange succeeds writes the file.
  do {
    if (before != std::numeric_limits<int64_t>::min() && at - before < every) return;
  } while (!last.compare_exchange_weak(before, at));
  auto path = update::beside_exe("tandro-session.busy");
  if (!path) return;
  const auto unix = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  (void)files::write(*path, fmt::format("{}\n", unix));
}

asio::awaitable<void> session_sender(SenderStart s) {
  auto home = co_await asio::this_coro::executor;
  auto blocking = s.app.blocking->get_executor();
  Road last_road = Road::none;
  // Roads holds raw pointers to s.relay, s.slots and the local last_road. All of them live in this
  // coroutine's frame for as long as the sender runs.
  Roads roads{s.relay.get(), s.slots.get(), s.app.budget, s.place, &last_road, &s.app.full_frame_requested};

  // The monitor list asks the display server: off the runtime's threads.
  co_await asio::post(asio::bind_executor(blocking, asio::use_awaitable));
  const auto monitors = capture::мониторы();
  co_await asio::post(asio::bind_executor(home, asio::use_awaitable));

  std::vector<MonitorEntry> entries;
  for (const auto& m : monitors) entries.push_back({m.index, m.width, m.height, m.primary});
  Bytes record;
  append_monitors(record, s.app.shown_monitor->load(), entries);
  // A stop or a failed send ends the sender before the loop starts.
  if (s.stop->load() || !co_await send_binary(record, roads)) co_return;
  record.clear();
  append_version(record, kVersion);
  if (s.stop->load() || !co_await send_binary(record, roads)) co_return;

  // 255 marks "nothing reported yet", so the first state is reported unless it is itself 255.
  uint8_t reported = 255;
  uint32_t reported_refusals = 0;
  bool opened = false;
  bool subscribed = true;
  // Set 60 seconds back so that the first late message is logged at once.
  auto last_delay_report = Clock::now() - std::chrono::seconds(60);
  asio::steady_timer pause(home);

  while (!s.stop->load()) {
    const uint8_t state = s.access->load();
    if (state == kOpen) {
      // Called on every pass while the session is open; mark_busy's own throttle limits the file
      // writes.
      mark_busy(Clock::now());
      if (state != reported) {
        log::out("link", "сеанс открыт ({} -> {}), отдаю экран", reported, state);
        reported = state;
      }
      if (!subscribed) {
        // Reopened: a fresh start, as for a new session.
        SessionStart fresh = snapshot_and_subscribe(*s.app.screen, s.app.bus);
        s.snapshot = std::move(fresh.snapshot);
        s.receiver = std::move(fresh.subscription);
        subscribed = true;
        opened = false;
        // A reopened session also asks for the cursor shape again.
        s.app.cursor_shape_requested->store(true);
      }
      // One full picture per opening, built from the snapshot on the blocking executor. When
      // full_message yields nothing, opened stays true and no full picture follows.
      if (!opened) {
        opened = true;
        if (auto full = co_await full_message(std::move(s.snapshot), blocking)) {
          if (!co_await send_binary(*full, roads)) co_return;
        }
      }
      // Waits at most kPoll, so an access change or stop is seen even when the bus is quiet.
      Received r = co_await s.receiver.async_receive_for(kPoll);
      switch (r.kind) {
        case Received::Kind::message: {
          const auto age = Clock::now() - r.message.stamp;
          const auto now = Clock::now();
          if (age > kLateMessage && now - last_delay_report > std::chrono::seconds(1)) {
            log::out("задержка", "кадр пролежал {} мс, в очереди ещё {} (байт {})",
                     std::chrono::duration_cast<std::chrono::milliseconds>(age).count(), s.receiver.queued(),
                     r.message.bytes->size());
            last_delay_report = now;
          }
          // The stop flag is checked again because it may have been set during the wait.
          if (s.stop->load()) co_return;
          if (!co_await send_binary(*r.message.bytes, roads)) co_return;
          break;
        }
        // Lost messages cannot be replayed, so a full picture is requested and the budget is cut
        // instead.
        case Received::Kind::lagged:
          log::out("link", "отстали на {} кадров, прошу полный кадр", r.lost);
          s.app.full_frame_requested->store(true);
          back_off_logged(s.app.budget);
          break;
        case Received::Kind::closed:
          co_return;
        case Received::Kind::nothing:
          break;
      }
    } else {
      // A session that is not open holds no subscription: messages it would
      // not read must neither hold back the capture loop (it paces itself to
      // the slowest subscriber) nor keep it encoding for nobody.
      if (subscribed) {
        s.receiver = Subscription{};
        s.snapshot = Screen{};
        subscribed = false;
      }
      // Without a refusal counter the count stays 0, and only state changes are reported.
      const uint32_t refusals = s.refusals ? s.refusals->load() : 0;
      // A new refusal sends a status even when the state is unchanged. For example, two refused
      // codes while waiting send two statuses with the same state.
      if (state != reported || refusals != reported_refusals) {
        log::out("link", "состояние сеанса: {} -> {}", reported, state);
        reported = state;
        reported_refusals = refusals;
        record.clear();
        append_status(record, state);
        if (!co_await send_binary(record, roads)) co_return;
      }
      pause.expires_after(kPoll);
      // as_tuple turns a cancelled wait into a returned error code instead of an exception, and
      // the loop then checks stop again.
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

// The task is detached: the caller gets no result and cannot await its end.
void запустить_отправку(asio::any_io_executor executor, SenderStart start) {
  asio::co_spawn(executor, session_sender(std::move(start)), asio::detached);
}

}  // namespace tandro::link
