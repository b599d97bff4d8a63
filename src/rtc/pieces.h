// Cutting messages into data-channel pieces and putting them back together.
// Each piece is one data-channel message of at most 16384 payload bytes.
//
// Reliable, ordered channel ("tandro"): [flags u8][payload]. Flags bit 1
// (kFirstPiece) marks the first piece of a message, bit 0 (kLastPiece) the
// last; a message of at most 16384 bytes is one piece with both.
//
// Fast, unordered channel without retransmits ("tandro-fast"):
// [frame number u16 little-endian][piece index u8][piece count u8][payload].
// The frame number comes from a process-wide counter taken once per message
// and wrapping at 65536. A message needs 1 to 255 pieces; an empty message or
// one needing more cannot use this channel.
//
// Senders ask for piece i and send it before building the next, reusing one
// buffer; the reassemblers are what a receiver does with the pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace tandro::rtc {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kPiecePayload = 16384;
inline constexpr uint8_t kFirstPiece = 2;
inline constexpr uint8_t kLastPiece = 1;
inline constexpr size_t kFastHeader = 4;
inline constexpr size_t kMaxFastPieces = 255;

// Reliable channel.

// At least 1: an empty message is one piece with flags 3 and no payload.
size_t reliable_piece_count(size_t message_size);
// Replaces `out` by piece `index` (< reliable_piece_count) of the message.
void reliable_piece(std::span<const uint8_t> message, size_t index, Bytes& out);
std::vector<Bytes> reliable_pieces(std::span<const uint8_t> message);

// Receiving side: an empty piece is ignored; a first piece drops anything
// buffered; the payload is appended; a last piece gives the whole message.
// A piece without the first flag is appended to what is buffered.
struct ReliableAssembly {
  Bytes buffer;
};
std::optional<Bytes> take_reliable_piece(ReliableAssembly& assembly, std::span<const uint8_t> piece);

// Fast channel.

// 1 to 255, or 0 when the message cannot use the fast channel.
size_t fast_piece_count(size_t message_size);
// Takes the next frame number of this process (0, 1, ... 65535, 0, ...).
uint16_t next_fast_frame_number();
// Replaces `out` by piece `index` (< fast_piece_count) of the message.
void fast_piece(std::span<const uint8_t> message, uint16_t frame_number, size_t index, Bytes& out);
// All pieces of the message under the next frame number, or none (and no
// number taken) when the message cannot use the fast channel.
std::optional<std::vector<Bytes>> fast_pieces(std::span<const uint8_t> message);

// Receiving side. Pieces of 4 bytes or less, a count of 0 and an index not
// below the count are ignored, and so is a piece already held. A piece of a
// new frame while others are unfinished counts those as broken and forgets
// them: frames are sent one after another, so an older one will not complete.
struct FastAssembly {
  struct Frame {
    std::vector<Bytes> pieces;
    std::vector<bool> present;
    size_t collected = 0;
  };
  std::map<uint16_t, Frame> frames;
  uint64_t broken = 0;
};
std::optional<Bytes> take_fast_piece(FastAssembly& assembly, std::span<const uint8_t> piece);

}  // namespace tandro::rtc
