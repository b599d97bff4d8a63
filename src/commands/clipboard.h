// The clipboard kept in step between the machine and the operators, in text
// only. Two roads: the watcher thread sends the machine's clipboard to the
// viewers whenever it changes while someone watches, and the operator's
// "clipboard" event writes his text onto the machine's clipboard.
//
// One process-wide number, the change count last seen by the watcher or
// produced by a write of ours, keeps the two roads from echoing each other.
// A write and the watcher's look at the count take turns under one lock, so
// the operator's own text is never sent back.
//
// Texts longer than 100000 characters (Unicode scalar values) are cut in
// either direction, with a note line appended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "screen/frame_bus.h"
#include "screen/records.h"

namespace tandro::clipboard {

inline constexpr size_t kLimit = 100000;
inline constexpr std::string_view kCutNote = "\n[Tandro: дальше обрезано, буфер слишком длинный]";
inline constexpr auto kPollEvery = std::chrono::milliseconds(700);

// The text cut to its first 100000 characters plus the note; shorter texts
// as they are. Invalid UTF-8 is cut by the same count of lead bytes.
std::string cut(std::string_view text);

// The change count last seen or written by the agent; starts at 0.
int64_t последняя_метка();
// For tests: back to a fresh process.
void reset_for_tests();

// One look of the watcher: when the clipboard changed since the last look and
// `watching` is not 0, the kind 13 record of its text (cut); otherwise none.
// A change seen while nobody watches is used up and never sent later.
std::optional<Bytes> look(uint32_t watching);

// The watcher thread's body: every 700 ms one look, its record published on
// the bus. `watching` is the number of operators whose access is open
// (СМОТРЯТ, counted by the access logic) and must outlive the thread.
void watch(FrameBus bus, const std::atomic<uint32_t>& watching, std::stop_token stop);

// The operator's text onto the machine's clipboard: cut, written, the new
// change count remembered, the audit entry with the character count before
// cutting. A refused write is logged and remembers nothing.
void write_from_operator(std::string_view text);

}  // namespace tandro::clipboard
