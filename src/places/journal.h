// The audit journal: what operators did on this machine and who was let in.
// Each entry is a time-stamped line in "tandro-журнал.txt" beside the
// executable (cut to its newer half once it reaches 2 MiB) and an item of the
// in-memory audit queue that the relay link uploads.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tandro::secret_link {

inline constexpr std::uintmax_t kJournalCutSize = 2 * 1024 * 1024;
inline constexpr size_t kQueueCapacity = 200;

// Records one entry. Never fails towards the caller: file failures are
// reported on standard error and the entry still enters the queue.
void в_журнал(std::string_view text);

// The same, writing to the given journal file (tests use their own).
void в_журнал_файл(const Result<std::filesystem::path>& journal, std::string_view text);

// Takes every queued entry, oldest first, leaving the queue empty.
std::deque<std::string> забрать_очередь();

// Puts entries that could not be sent back in front of the queue, oldest
// first, keeping the queue's capacity (the oldest entries give way).
void вернуть_в_очередь(std::deque<std::string> unsent);

// "2026-03-01 09:05:07" for a time in UTC.
std::string time_stamp(std::chrono::system_clock::time_point t);

}  // namespace tandro::secret_link
