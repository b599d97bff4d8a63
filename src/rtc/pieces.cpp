/*
 * Cuts a message into pieces of at most kPiecePayload bytes and reassembles them, in two wire
 * formats. The reliable format prefixes one flag byte and relies on the channel's ordering, so its
 * receiver only appends. The fast format carries a frame number, an index and a count, so pieces
 * may arrive in any order; its receiver keeps one frame at a time and drops unfinished ones when a
 * new number appears. A sender can build pieces one by one into a reused buffer, or all at once.
 */
#include "rtc/pieces.h"

#include <algorithm>
#include <atomic>

namespace tandro::rtc {
namespace {

// Shared by every sender in the process; the uint16_t wraps from 65535 to 0.
std::atomic<uint16_t> next_frame_number{0};

// Ceiling division: 16384 bytes give 1 piece, 16385 give 2, and 0 give 0.
size_t pieces_for(size_t message_size) { return (message_size + kPiecePayload - 1) / kPiecePayload; }

std::span<const uint8_t> payload(std::span<const uint8_t> message, size_t index) {
  size_t start = index * kPiecePayload;
  // The last piece holds the remainder: a 40000-byte message gives pieces of 16384, 16384 and 7232
  // bytes. The index must be below the piece count, or start passes the end of the message.
  return message.subspan(start, std::min(kPiecePayload, message.size() - start));
}

}  // namespace

size_t reliable_piece_count(size_t message_size) { return std::max<size_t>(1, pieces_for(message_size)); }

void reliable_piece(std::span<const uint8_t> message, size_t index, Bytes& out) {
  size_t count = reliable_piece_count(message.size());
  uint8_t flags = 0;
  if (index == 0) flags |= kFirstPiece;
  if (index + 1 == count) flags |= kLastPiece;
  auto body = message.empty() ? message : payload(message, index);
  out.clear();
  out.reserve(1 + body.size());
  out.push_back(flags);
  out.insert(out.end(), body.begin(), body.end());
}

std::vector<Bytes> reliable_pieces(std::span<const uint8_t> message) {
  std::vector<Bytes> out(reliable_piece_count(message.size()));
  for (size_t i = 0; i < out.size(); ++i) reliable_piece(message, i, out[i]);
  return out;
}

std::optional<Bytes> take_reliable_piece(ReliableAssembly& assembly, std::span<const uint8_t> piece) {
  if (piece.empty()) return std::nullopt;
  uint8_t flags = piece[0];
  // A first flag throws away any partial message left over, so reassembly restarts at every new
  // message.
  if (flags & kFirstPiece) assembly.buffer.clear();
  assembly.buffer.insert(assembly.buffer.end(), piece.begin() + 1, piece.end());
  if (!(flags & kLastPiece)) return std::nullopt;
  // clear() puts the moved-from buffer into a known empty state for the next message.
  Bytes whole = std::move(assembly.buffer);
  assembly.buffer.clear();
  return whole;
}

size_t fast_piece_count(size_t message_size) {
  size_t count = pieces_for(message_size);
  return count <= kMaxFastPieces ? count : 0;
}

uint16_t next_fast_frame_number() {
  return next_frame_number.fetch_add(1, std::memory_order_relaxed);
}

void fast_piece(std::span<const uint8_t> message, uint16_t frame_number, size_t index, Bytes& out) {
  auto body = payload(message, index);
  out.clear();
  out.reserve(kFastHeader + body.size());
  out.push_back(static_cast<uint8_t>(frame_number));
  out.push_back(static_cast<uint8_t>(frame_number >> 8));
  out.push_back(static_cast<uint8_t>(index));
  // The count is recomputed for each piece; callers use only messages whose count is 1 to 255, so
  // it fits one byte.
  out.push_back(static_cast<uint8_t>(fast_piece_count(message.size())));
  out.insert(out.end(), body.begin(), body.end());
}

std::optional<std::vector<Bytes>> fast_pieces(std::span<const uint8_t> message) {
  size_t count = fast_piece_count(message.size());
  if (count == 0) return std::nullopt;
  uint16_t number = next_fast_frame_number();
  std::vector<Bytes> out(count);
  for (size_t i = 0; i < count; ++i) fast_piece(message, number, i, out[i]);
  return out;
}

std::optional<Bytes> take_fast_piece(FastAssembly& assembly, std::span<const uint8_t> piece) {
  // A piece must carry at least one payload byte beyond the 4-byte header.
  if (piece.size() <= kFastHeader) return std::nullopt;
  uint16_t number = static_cast<uint16_t>(piece[0] | (piece[1] << 8));
  size_t index = piece[2];
  size_t count = piece[3];
  if (count == 0 || index >= count) return std::nullopt;

  auto it = assembly.frames.find(number);
  if (it == assembly.frames.end()) {
    // Any number not held starts a new frame, whether newer or a late piece of an older one; each
    // unfinished frame then adds one to broken.
    assembly.broken += assembly.frames.size();
    assembly.frames.clear();
    FastAssembly::Frame frame;
    frame.pieces.resize(count);
    frame.present.resize(count, false);
    it = assembly.frames.emplace(number, std::move(frame)).first;
  }
  auto& frame = it->second;
  // A piece that disagrees with the count its frame started with cannot
  // belong to it.
  if (index >= frame.pieces.size() || frame.present[index]) return std::nullopt;
  frame.pieces[index].assign(piece.begin() + kFastHeader, piece.end());
  frame.present[index] = true;
  // collected grows only for distinct indexes, so reaching the size means every slot is filled;
  // the pieces are joined in index order.
  if (++frame.collected < frame.pieces.size()) return std::nullopt;

  Bytes whole;
  for (const auto& p : frame.pieces) whole.insert(whole.end(), p.begin(), p.end());
  assembly.frames.erase(it);
  return whole;
}

}  // namespace tandro::rtc
