// Fetching a file from the machine for one operator ("file-get").
//
// The worker sends kind 11 records: start (the file's name), pieces of
// 65536 bytes, the end (its body the byte count as u64, big-endian) or a
// failure with its reason. They go to the requesting operator alone,
// through his `Delivery`, never on the frame bus, and are paced by it: a piece
// is read only once his session has taken the previous one, so a large file
// never crowds the pictures out of anyone's queue and holds at most one
// piece in memory.
//
// Only regular files are sent. The file is opened without blocking (a FIFO
// or a device cannot hold the thread) and checked before anything is read;
// the bytes are counted while reading and the fetch stops at 64 MiB, whatever
// the size the file system reported.
//
// One fetch runs at a time on the machine; a request while one runs is
// refused to its sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "screen/records.h"

namespace tandro::files {

inline constexpr uint64_t kLargestOutgoing = 67108864;  // 64 MiB
inline constexpr size_t kPieceSize = 65536;

// The road to one operator's session: hands one message over and returns
// once the session has taken it; false when the operator is gone or the
// session took nothing in time.
using Delivery = std::function<bool(Bytes)>;

// The worker's body: runs the whole fetch on the calling thread.
void fetch(const std::string& path, const Delivery& to);

// Starts the worker on a thread of its own and returns at once, or refuses
// at once (to the same delivery) when another fetch runs.
void start_fetch(std::string path, Delivery to);

}  // namespace tandro::files
