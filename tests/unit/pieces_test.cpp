/*
 * Checks how messages are split for two kinds of channel. A reliable piece carries a one-byte flag
 * (2 on the first, 1 on the last, 3 on a lone piece, 0 in between) plus up to 16384 bytes;
 * ReliableAssembly joins them back. A fast piece carries a 4-byte header: a 16-bit little-endian
 * frame number, the piece index, and the piece count. The frame number comes from a counter that
 * next_fast_frame_number advances. FastAssembly rebuilds fast frames out of order and counts
 * frames it abandons.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "rtc/pieces.h"

namespace tandro::rtc {
namespace {

Bytes counting(size_t n) {
  Bytes b(n);
  // The byte value depends on position (i/251 shifts the pattern), so pieces at different offsets
  // hold different bytes and a misplaced piece changes the joined result.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

TEST(ReliablePieces, CutIntoFlaggedPiecesOf16384) {
  struct Case {
    size_t size;
    std::vector<int> flags;
    std::vector<size_t> payloads;
  } cases[] = {
      {0, {3}, {0}},
      {1, {3}, {1}},
      {16384, {3}, {16384}},
      {16385, {2, 1}, {16384, 1}},
      {40000, {2, 0, 1}, {16384, 16384, 7232}},
      {3 * 16384, {2, 0, 1}, {16384, 16384, 16384}},
  };
  // An empty message still makes one reliable piece, flagged 3 with no payload. 40000 bytes split
  // as 16384 + 16384 + 7232.
  for (const auto& c : cases) {
    Bytes message = counting(c.size);
    auto pieces = reliable_pieces(message);
    ASSERT_EQ(pieces.size(), c.flags.size()) << c.size;
    // reliable_piece_count predicts the same count from the size alone.
    EXPECT_EQ(reliable_piece_count(c.size), c.flags.size()) << c.size;
    Bytes joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i][0], c.flags[i]) << c.size << " piece " << i;
      EXPECT_EQ(pieces[i].size() - 1, c.payloads[i]) << c.size << " piece " << i;
      joined.insert(joined.end(), pieces[i].begin() + 1, pieces[i].end());
    }
    EXPECT_EQ(joined, message) << c.size;

    ReliableAssembly assembly;
    std::optional<Bytes> whole;
    for (size_t i = 0; i < pieces.size(); ++i) {
      whole = take_reliable_piece(assembly, pieces[i]);
      // The whole message is returned only with the last piece; every earlier call returns
      // nullopt.
      EXPECT_EQ(whole.has_value(), i + 1 == pieces.size()) << c.size << " piece " << i;
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, message) << c.size;
  }
}

TEST(ReliablePieces, FirstPieceDropsAnAbandonedMessage) {
  Bytes abandoned = counting(40000), next = counting(20000);
  std::reverse(next.begin(), next.end());
  auto old_pieces = reliable_pieces(abandoned);
  auto new_pieces = reliable_pieces(next);

  ReliableAssembly assembly;
  // Two pieces of an unfinished 40000-byte message are buffered, then dropped when the next
  // message's first-flagged piece arrives.
  EXPECT_FALSE(take_reliable_piece(assembly, old_pieces[0]));
  EXPECT_FALSE(take_reliable_piece(assembly, old_pieces[1]));
  EXPECT_FALSE(take_reliable_piece(assembly, Bytes{}));  // empty: ignored
  EXPECT_FALSE(take_reliable_piece(assembly, new_pieces[0]));
  auto whole = take_reliable_piece(assembly, new_pieces[1]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, next);

  // A piece without the first flag is appended to what is buffered.
  EXPECT_FALSE(take_reliable_piece(assembly, Bytes{2, 'a'}));
  // Flags 2, 0, 1 written by hand show assembly follows the flag byte alone.
  EXPECT_FALSE(take_reliable_piece(assembly, Bytes{0, 'b'}));
  whole = take_reliable_piece(assembly, Bytes{1, 'c'});
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, (Bytes{'a', 'b', 'c'}));
}

TEST(FastPieces, HeaderCarriesFrameNumberLittleEndianIndexAndCount) {
  Bytes message = counting(40000);
  Bytes piece;
  // Piece 2 of 3: the number 0x1234 is stored low byte first. The payload is the third slice,
  // 40000 - 32768 = 7232 bytes.
  fast_piece(message, 0x1234, 2, piece);
  ASSERT_EQ(piece.size(), 4u + 7232u);
  EXPECT_EQ(piece[0], 0x34);
  EXPECT_EQ(piece[1], 0x12);
  EXPECT_EQ(piece[2], 2);
  EXPECT_EQ(piece[3], 3);
  EXPECT_TRUE(std::equal(piece.begin() + 4, piece.end(), message.begin() + 2 * 16384));

  auto pieces = fast_pieces(message);
  ASSERT_TRUE(pieces);
  ASSERT_EQ(pieces->size(), 3u);
  uint16_t number = uint16_t((*pieces)[0][0] | (*pieces)[0][1] << 8);
  for (size_t i = 0; i < 3; ++i) {
    // One fast_pieces call takes exactly one frame number, so the counter's next value is that
    // number plus one.
    EXPECT_EQ(uint16_t((*pieces)[i][0] | (*pieces)[i][1] << 8), number) << "one number per message";
    EXPECT_EQ((*pieces)[i][2], i);
    EXPECT_EQ((*pieces)[i][3], 3);
  }
  EXPECT_EQ(next_fast_frame_number(), uint16_t(number + 1));
}

TEST(FastPieces, OnlyMessagesOf1To255PiecesFit) {
  struct Case {
    size_t size;
    size_t count;
  } cases[] = {
      {0, 0}, {1, 1}, {16384, 1}, {16385, 2}, {255 * 16384, 255}, {255 * 16384 + 1, 0},
  };
  // Unlike reliable pieces, an empty message makes no fast piece. More than 255 pieces is refused,
  // since the count has to fit in one header byte.
  for (const auto& c : cases) EXPECT_EQ(fast_piece_count(c.size), c.count) << c.size;

  // A refused message takes no frame number.
  uint16_t before = next_fast_frame_number();
  EXPECT_FALSE(fast_pieces(Bytes{}));
  EXPECT_FALSE(fast_pieces(counting(255 * 16384 + 1)));
  auto most = fast_pieces(counting(255 * 16384));
  ASSERT_TRUE(most);
  EXPECT_EQ(most->size(), 255u);
  // Both refused calls leave the counter untouched, so the accepted message gets before + 1.
  EXPECT_EQ((*most)[0][0] | (*most)[0][1] << 8, uint16_t(before + 1));
}

TEST(FastPieces, FrameNumberWrapsAt65536) {
  uint16_t previous = next_fast_frame_number();
  bool wrapped = false;
  // Stops as soon as 65535 is followed by 0; each step must be previous + 1 modulo 65536.
  for (int i = 0; i < 65536 && !wrapped; ++i) {
    uint16_t n = next_fast_frame_number();
    ASSERT_EQ(n, uint16_t(previous + 1));
    wrapped = previous == 65535 && n == 0;
    previous = n;
  }
  EXPECT_TRUE(wrapped);
}

TEST(FastPieces, ReassemblyOutOfOrderWithDuplicatesAndBrokenFrames) {
  Bytes message = counting(40000);
  auto pieces = fast_pieces(message);
  ASSERT_TRUE(pieces);

  FastAssembly assembly;
  EXPECT_FALSE(take_fast_piece(assembly, (*pieces)[2]));
  EXPECT_FALSE(take_fast_piece(assembly, (*pieces)[2]));  // duplicate
  EXPECT_FALSE(take_fast_piece(assembly, (*pieces)[0]));
  // A duplicate index has no effect, and the frame completes once all three distinct indices have
  // arrived.
  auto whole = take_fast_piece(assembly, (*pieces)[1]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, message);
  EXPECT_EQ(assembly.broken, 0u);

  // Two of three pieces, then another frame: the first is broken.
  auto unfinished = fast_pieces(message);
  // A 2-byte message is a single piece, so it completes on arrival.
  auto other = fast_pieces(Bytes{9, 9});
  EXPECT_FALSE(take_fast_piece(assembly, (*unfinished)[0]));
  EXPECT_FALSE(take_fast_piece(assembly, (*unfinished)[1]));
  // A new frame number while a frame is unfinished drops the unfinished one and adds one to
  // broken.
  whole = take_fast_piece(assembly, (*other)[0]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, (Bytes{9, 9}));
  EXPECT_EQ(assembly.broken, 1u);
  EXPECT_FALSE(take_fast_piece(assembly, (*unfinished)[2])) << "a forgotten frame starts over";

  // Malformed pieces are ignored.
  Bytes bad_pieces[] = {{1, 0, 0, 1}, {1, 0, 0, 0, 5}, {1, 0, 3, 3, 5}};
  // Each is refused: the first has count 1 but no payload, the second a count of 0, the third an
  // index equal to its count.
  for (const auto& p : bad_pieces) EXPECT_FALSE(take_fast_piece(assembly, p));
}

}  // namespace
}  // namespace tandro::rtc
