// Data-channel pieces. The first input byte picks what the rest is:
//  even: pieces as a peer might send them, each [channel u8][length u16][bytes],
//        fed to the receiving side of both channels;
//  odd:  a message (its size from two bytes, its content the input repeated)
//        cut by the sending side and put back by the receiving side, the fast
//        channel's pieces arriving in an order (and with repeats) the input picks.
#include <algorithm>

#include "fuzz_input.h"
#include "rtc/pieces.h"

namespace {

namespace rtc = tandro::rtc;

void from_peer(tandro::fuzz::Input& in) {
  rtc::ReliableAssembly reliable;
  rtc::FastAssembly fast;
  while (!in.empty()) {
    const bool fast_channel = in.flag();
    const auto piece = in.sized_bytes(2 * rtc::kPiecePayload);
    if (fast_channel) {
      if (auto whole = rtc::take_fast_piece(fast, piece)) {
        FUZZ_CHECK(whole->size() <= rtc::kMaxFastPieces * (piece.size() + 2 * rtc::kPiecePayload));
      }
      FUZZ_CHECK(fast.frames.size() <= 1);
    } else if (auto whole = rtc::take_reliable_piece(reliable, piece)) {
      FUZZ_CHECK(!piece.empty() && (piece[0] & rtc::kLastPiece));
      FUZZ_CHECK(reliable.buffer.empty());
    }
  }
}

void round_trip(tandro::fuzz::Input& in) {
  const size_t size = in.u16() * 4;  // up to about 16 pieces of 16384
  const auto seed = in.sized_bytes(255);
  rtc::Bytes message(size);
  for (size_t i = 0; i < size; ++i) message[i] = seed.empty() ? uint8_t(i) : seed[i % seed.size()];

  rtc::ReliableAssembly reliable;
  const auto pieces = rtc::reliable_pieces(message);
  FUZZ_CHECK(pieces.size() == rtc::reliable_piece_count(size));
  for (size_t i = 0; i < pieces.size(); ++i) {
    FUZZ_CHECK(pieces[i].size() <= 1 + rtc::kPiecePayload);
    auto whole = rtc::take_reliable_piece(reliable, pieces[i]);
    FUZZ_CHECK(whole.has_value() == (i + 1 == pieces.size()));
    if (whole) FUZZ_CHECK(*whole == message);
  }

  const auto fast = rtc::fast_pieces(message);
  FUZZ_CHECK(fast.has_value() == (rtc::fast_piece_count(size) != 0));
  if (!fast) return;
  rtc::FastAssembly assembly;
  std::vector<bool> sent(fast->size(), false);
  size_t delivered = 0, done = 0;
  // The input's order first (repeats allowed), then whatever was not sent.
  std::vector<size_t> order;
  while (!in.empty()) order.push_back(in.u8() % fast->size());
  for (size_t i = 0; i < fast->size(); ++i) order.push_back(i);
  for (size_t index : order) {
    const auto& piece = (*fast)[index];
    FUZZ_CHECK(piece.size() <= rtc::kFastHeader + rtc::kPiecePayload);
    if (!sent[index]) ++delivered;
    sent[index] = true;
    if (auto whole = rtc::take_fast_piece(assembly, piece)) {
      FUZZ_CHECK(*whole == message);
      FUZZ_CHECK(delivered == fast->size());
      ++done;
    }
    if (done) break;  // later pieces of a finished frame would start it anew
  }
  FUZZ_CHECK(done == 1);
  FUZZ_CHECK(assembly.broken == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tandro::fuzz::Input in(data, size);
  if (in.u8() & 1) {
    round_trip(in);
  } else {
    from_peer(in);
  }
  return 0;
}
