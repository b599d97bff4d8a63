// Injecting the events of many sources (viewer connections, operator
// sessions) on one thread of its own, fairly, and undoing what a source left
// pressed when it goes.
//
// The desktop takes one event at a time, and some take long: typing a
// character the keyboard lacks may wait for a spare key to rest. So each
// source has a queue of its own, and the thread serves the sources in turn,
// one slice each: one event, or at most kSliceChars characters of a text. A
// long text from one source therefore holds up another source's pointer by
// one slice at most. Events of one source keep their order.
//
// A source remembers the keys and buttons it holds down. Closing it drops
// its queue and the rest of the text it is typing, then releases what it
// still holds, except what another open source holds too.
//
// Bounds: a text event types at most kMaxTextChars characters (the rest is
// dropped and logged); a source holds at most kMaxQueued events waiting.
//
// All members may be called from any thread. The destructor closes every
// source (releasing what they hold) and joins the thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "commands/input_event.h"
#include "platform/platform.h"

namespace tandro::input {

class Injector {
 public:
  static constexpr size_t kMaxTextChars = 4096;
  static constexpr size_t kSliceChars = 8;
  static constexpr size_t kMaxQueued = 256;

  using SourceId = uint64_t;

  // `inject` posts one event (or one slice of a text) to the desktop;
  // releases go to the platform directly.
  explicit Injector(std::function<void(const Event&)> inject = apply_event);
  ~Injector();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  SourceId open();

  // Queues an event of the kinds input::apply injects (others are accepted
  // and dropped). False, and nothing queued, when the source already has
  // kMaxQueued events waiting or is closed; the caller waits and offers again.
  bool offer(SourceId source, Event event);

  // Returns at once; the queue is dropped before the next slice, and the
  // releases follow any slice in progress.
  void close(SourceId source);

  // Blocks until every source's queue is empty and no slice is in progress.
  void drain();

 private:
  struct Source {
    std::deque<Event> queue;
    size_t typed = 0;  // bytes of the front text already typed
    std::set<uint16_t> keys;        // virtual keys held down
    std::set<uint32_t> buttons;     // buttons held down
    platform::Point last_point;     // where the source last pointed
    bool closing = false;
  };

  static void apply_event(const Event& event);
  void run();
  // Takes the next slice of `s` under the lock: the event to inject now,
  // with the pressed set already updated.
  Event take_slice(Source& s);
  bool held_elsewhere(SourceId except, uint16_t key) const;
  bool button_held_elsewhere(SourceId except, uint32_t button) const;

  std::function<void(const Event&)> inject_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::map<SourceId, Source> sources_;
  SourceId next_id_ = 1;
  SourceId last_served_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// A source held by one owner (an operator's watcher): closed by close() or
// when the last copy of its handle goes, whichever comes first.
class OwnedSource {
 public:
  explicit OwnedSource(Injector& injector) : injector_(injector), id_(injector.open()) {}
  ~OwnedSource() { close(); }
  OwnedSource(const OwnedSource&) = delete;
  OwnedSource& operator=(const OwnedSource&) = delete;

  Injector& injector() const { return injector_; }
  Injector::SourceId id() const { return id_; }
  bool closed() const { return closed_.load(); }
  void close() {
    if (!closed_.exchange(true)) injector_.close(id_);
  }

 private:
  Injector& injector_;
  const Injector::SourceId id_;
  std::atomic<bool> closed_{false};
};

}  // namespace tandro::input
