/*
 * Checks the record builders against exact big-endian byte layouts, then reads their output back
 * through the test-side decoder in record_decoder.h. It covers the caps on text lengths and on
 * monitor lists, and checks that a capture cycle sent over the frame bus arrives as one unchanged
 * message, whether built as one buffer or sent as a list of records. The last tests feed the
 * decoder broken messages and drive the Canvas through full, patch, store and cached records,
 * checking pixels the way a viewer would show them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "record_decoder.h"
#include "screen/frame_bus.h"
#include "screen/records.h"
#include "screen/screen.h"

namespace tandro {
namespace {

// Runs one builder on an empty buffer, so each case below holds exactly the bytes that builder
// appended.
Bytes build(const std::function<void(Bytes&)>& f) {
  Bytes b;
  f(b);
  return b;
}

// Two bytes that are neither JPEG nor PNG: the decoder only copies bodies, so they round-trip, but
// the canvas rejects them.
const Bytes kImage = {0xAA, 0xBB};

TEST(Records, EveryKindHasItsBigEndianLayout) {
  // The second monitor's width of 70000 does not fit in 16 bits; the monitors case expects it
  // written as 0xFF 0xFF.
  std::vector<MonitorEntry> monitors = {{0, 1920, 1080, true}, {1, 70000, 800, false}};
  const Bytes file_body = {1, 2, 3};
  struct Case {
    const char* name;
    Bytes built;
    Bytes expected;
  } cases[] = {
      {"full", build([&](Bytes& b) { append_full(b, 0x0102, 0x0304, kImage); }),
       {0, 1, 2, 3, 4, 0, 0, 0, 2, 0xAA, 0xBB}},
      {"patch", build([&](Bytes& b) { append_patch(b, 0x0102, 0x0304, 0x0506, 0x0708, kImage); }),
       {1, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 2, 0xAA, 0xBB}},
      {"copy", build([&](Bytes& b) { append_copy(b, 0x0102, 0x0304, 0x0506, 0x0708, 0x090A, 0x0B0C); }),
       {2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"store", build([&](Bytes& b) { append_store(b, 0x0140, 0x00C0, 0x03FF); }),
       {3, 0x01, 0x40, 0x00, 0xC0, 0x03, 0xFF}},
      {"cached", build([&](Bytes& b) { append_cached(b, 0x0140, 0x00C0, 0x03FF); }),
       {4, 0x01, 0x40, 0x00, 0xC0, 0x03, 0xFF}},
      {"pointer shown", build([&](Bytes& b) { append_pointer(b, -2, 300, true); }),
       {5, 0xFF, 0xFE, 0x01, 0x2C, 1}},
      {"pointer hidden", build([&](Bytes& b) { append_pointer(b, -32768, 32767, false); }),
       {5, 0x80, 0x00, 0x7F, 0xFF, 0}},
      {"shape", build([&](Bytes& b) { append_shape(b, 32, 48, 3, 0x0104, kImage); }),
       {6, 0, 32, 0, 48, 0, 3, 1, 4, 0, 0, 0, 2, 0xAA, 0xBB}},
      {"video", build([&](Bytes& b) {
         // The two flags together are expected as the single byte 3 after the four 16-bit fields.
         append_video(b, 0, 8, 1920, 1080, kVideoKeyFrame | kVideoNewStream, kImage);
       }),
       {7, 0, 0, 0, 8, 0x07, 0x80, 0x04, 0x38, 3, 0, 0, 0, 2, 0xAA, 0xBB}},
      {"status", build([&](Bytes& b) { append_status(b, 4); }), {8, 4}},
      {"version", build([&](Bytes& b) { append_version(b, "1.58.0"); }),
       {9, 6, '1', '.', '5', '8', '.', '0'}},
      {"note", build([&](Bytes& b) { append_note(b, kNoteFailed, "ок"); }),
       {10, 2, 0, 4, 0xD0, 0xBE, 0xD0, 0xBA}},
      {"pack_file", pack_file(kNoteDone, "x"), {10, 1, 0, 1, 'x'}},
      {"file", build([&](Bytes& b) { append_file(b, kFilePiece, file_body); }),
       {11, 1, 0, 0, 0, 3, 1, 2, 3}},
      {"file text", build([&](Bytes& b) { append_file(b, kFileStart, "a.txt"); }),
       {11, 0, 0, 0, 0, 5, 'a', '.', 't', 'x', 't'}},
      {"monitors", build([&](Bytes& b) { append_monitors(b, 1, monitors); }),
       {12, 1, 2, 0, 0x07, 0x80, 0x04, 0x38, 1, 1, 0xFF, 0xFF, 0x03, 0x20, 0}},
      {"monitors none shown", build([&](Bytes& b) { append_monitors(b, kNoShownMonitor, monitors); }),
       {12, 255, 0}},
      {"clipboard", build([&](Bytes& b) { append_clipboard(b, "hi"); }), {13, 0, 0, 0, 2, 'h', 'i'}},
  };
  // Streams the case name so a failing layout is identified by kind.
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << c.name;
}

TEST(Records, BuildersAppendAndTheDecoderReadsEveryKindBack) {
  // A leading byte that must survive shows the builders append to the buffer instead of replacing
  // it.
  Bytes msg = {0xEE};  // what was there before stays in front
  append_full(msg, 640, 480, kImage);
  append_patch(msg, 64, 128, 2, 1, kImage);
  append_copy(msg, 1, 2, 3, 4, 5, 6);
  append_store(msg, 64, 0, 7);
  append_cached(msg, 0, 64, 8);
  append_pointer(msg, -5, 6, true);
  append_shape(msg, 16, 16, 1, 2, kImage);
  append_video(msg, 0, 0, 64, 64, kVideoKeyFrame, kImage);
  append_status(msg, 1);
  append_version(msg, "1.58.0");
  append_note(msg, kNoteGoing, "принимаю a.txt");
  // An empty text gives a file record with a zero-length body, checked at the end.
  append_file(msg, kFileEnd, std::string_view{});
  MonitorEntry m{3, 800, 600, false};
  append_monitors(msg, 3, std::span(&m, 1));
  append_clipboard(msg, "буфер");

  ASSERT_EQ(msg[0], 0xEE);
  // Skips the prefix byte, which is not a record.
  auto records = test::decode_message(std::span(msg).subspan(1));
  ASSERT_TRUE(records) << records.error().with_causes();
  ASSERT_EQ(records->size(), 14u);
  // The builders above are called in kind order, so each record's position equals its kind number,
  // 0 through 13.
  for (size_t i = 0; i < records->size(); ++i) EXPECT_EQ(uint8_t((*records)[i].kind), i) << i;
  const auto& r = *records;
  EXPECT_EQ(r[0].width, 640);
  EXPECT_EQ(r[0].body, kImage);
  EXPECT_EQ(r[1].x, 64);
  EXPECT_EQ(r[1].y, 128);
  EXPECT_EQ(r[2].src_y, 2);
  EXPECT_EQ(r[2].height, 6);
  EXPECT_EQ(r[3].slot, 7);
  EXPECT_EQ(r[4].y, 64);
  EXPECT_EQ(r[5].pointer_x, -5);
  EXPECT_EQ(r[5].visible, 1);
  EXPECT_EQ(r[6].hot_y, 2);
  EXPECT_EQ(r[7].flags, kVideoKeyFrame);
  EXPECT_EQ(r[8].code, 1);
  EXPECT_EQ(r[9].text(), "1.58.0");
  EXPECT_EQ(r[10].text(), "принимаю a.txt");
  EXPECT_EQ(r[11].code, kFileEnd);
  EXPECT_TRUE(r[11].body.empty());
  ASSERT_EQ(r[12].monitors.size(), 1u);
  EXPECT_EQ(r[12].monitors[0].index, 3);
  EXPECT_EQ(r[12].monitors[0].height, 600u);
  EXPECT_EQ(r[13].text(), "буфер");
}

// Header is what comes before the text: for a note, kind, code and a 2-byte length; for a version,
// kind and a 1-byte length, hence 2 and a cap of 255.
TEST(Records, TextsAreCutToWhatTheirLengthFieldCanSay) {
  struct Case {
    const char* name;
    Bytes built;
    size_t header;
    size_t kept;
  } cases[] = {
      {"note over", build([](Bytes& b) { append_note(b, 2, std::string(70000, 'a')); }), kNoteHeader, 65535},
      {"note exact", build([](Bytes& b) { append_note(b, 2, std::string(65535, 'a')); }), kNoteHeader, 65535},
      {"pack_file over", pack_file(0, std::string(65536, 'b')), kNoteHeader, 65535},
      {"version over", build([](Bytes& b) { append_version(b, std::string(300, 'v')); }), 2, 255},
  };
  for (const auto& c : cases) {
    // The encoded length proves the text was cut to the cap, and decoding below proves the length
    // field agrees with the bytes kept.
    ASSERT_EQ(c.built.size(), c.header + c.kept) << c.name;
    auto records = test::decode_message(c.built);
    ASSERT_TRUE(records) << c.name;
    ASSERT_EQ(records->size(), 1u) << c.name;
    EXPECT_EQ((*records)[0].body.size(), c.kept) << c.name;
  }
}

TEST(Records, MonitorListKeepsTheFirst255) {
  std::vector<MonitorEntry> many;
  // Only entry 0 is primary, so the last kept entry must read back as not primary.
  for (int i = 0; i < 300; ++i) many.push_back({uint8_t(i), uint32_t(1000 + i), 700, i == 0});
  Bytes b;
  append_monitors(b, 0, many);
  // Entries past 255 are dropped; each kept entry is 6 bytes as the decoder reads them: index,
  // width, height, primary.
  ASSERT_EQ(b.size(), kMonitorsHeader + 255 * kMonitorEntrySize);
  // Byte 2 is the count, after the kind byte and the shown byte.
  EXPECT_EQ(b[2], 255);
  auto records = test::decode_message(b);
  ASSERT_TRUE(records);
  const auto& list = (*records)[0].monitors;
  ASSERT_EQ(list.size(), 255u);
  EXPECT_TRUE(list[0].primary);
  EXPECT_EQ(list[254].index, 254);
  EXPECT_EQ(list[254].width, 1254u);
  EXPECT_FALSE(list[254].primary);
}

// One capture cycle is one message: the cached records first, then the
// patches, then the stores that read the patched picture back.
TEST(Records, CycleMessageKeepsRecordOrderOnTheBus) {
  // Not a real image: the bus and the decoder only carry the bytes, so any body works.
  Bytes patch_image(300, 0x5A);
  Bytes cycle;
  append_cached(cycle, 0, 0, 1);
  append_cached(cycle, 64, 0, 2);
  append_patch(cycle, 0, 64, 192, 64, patch_image);
  append_store(cycle, 0, 64, 3);
  append_store(cycle, 64, 64, 4);
  append_store(cycle, 128, 64, 5);
  Bytes expected = cycle;

  FrameBus bus;
  auto sub = bus.subscribe();
  // send_frame is expected to report the message length in bytes.
  EXPECT_EQ(send_frame(bus, std::move(cycle)), expected.size());

  // The same records sent as a list make the same message.
  std::vector<Bytes> list(6);
  append_cached(list[0], 0, 0, 1);
  append_cached(list[1], 64, 0, 2);
  append_patch(list[2], 0, 64, 192, 64, patch_image);
  append_store(list[3], 0, 64, 3);
  append_store(list[4], 64, 64, 4);
  append_store(list[5], 128, 64, 5);
  // The list form must join the six records in the same order into the same bytes.
  EXPECT_EQ(send_frame(bus, list), expected.size());

  // One message per send above, each decoded and checked for kinds and sizes.
  for (int i = 0; i < 2; ++i) {
    auto got = sub.try_receive();
    ASSERT_EQ(got.kind, Received::Kind::message);
    EXPECT_EQ(*got.message.bytes, expected);
    auto records = test::decode_message(*got.message.bytes);
    ASSERT_TRUE(records);
    std::vector<int> kinds, sizes;
    for (const auto& r : *records) {
      kinds.push_back(int(r.kind));
      sizes.push_back(int(r.size));
    }
    EXPECT_EQ(kinds, (std::vector<int>{4, 4, 1, 3, 3, 3}));
    // A cached or store record is the kind byte plus three 16-bit fields, 7 bytes; a patch is 1 +
    // 4 × 2 + a 4-byte length, 13, plus its 300-byte body.
    EXPECT_EQ(sizes, (std::vector<int>{7, 7, 13 + 300, 7, 7, 7}));
  }
  // No third message was sent, so the queue must be empty.
  EXPECT_EQ(sub.try_receive().kind, Received::Kind::nothing);
}

TEST(RecordDecoder, RefusesUnknownKindsAndShortRecords) {
  struct Case {
    const char* name;
    Bytes message;
  } cases[] = {
      {"unknown kind", {14}},
      {"short cached", {4, 0, 0, 0, 0, 0}},
      {"image longer than message", {0, 0, 1, 0, 1, 0, 0, 0, 9, 1}},
      {"monitor list short", {12, 0, 2, 0, 0, 1, 0, 1, 1}},
  };
  for (const auto& c : cases) EXPECT_FALSE(test::decode_message(c.message)) << c.name;
}

// The canvas rebuilds what the viewer shows: stores read the canvas as the
// earlier records of the same message left it, tiles clip at the edge.
TEST(RecordDecoder, CanvasAppliesPicturesAndTheTileBank) {
  // Packed RGB of one colour, w × h × 3 bytes.
  auto solid = [](uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    Bytes rgb(size_t(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
      rgb[i] = r;
      rgb[i + 1] = g;
      rgb[i + 2] = b;
    }
    return rgb;
  };
  auto pixel = [](const test::Canvas& c, uint32_t x, uint32_t y) {
    const uint8_t* p = c.pixel(x, y);
    return std::vector<int>{p[0], p[1], p[2]};
  };
  const std::vector<int> grey{10, 10, 10}, red{200, 0, 0};

  test::Canvas canvas;
  Bytes first;
  // 130 × 70 is not a multiple of 64, so tiles at the right and bottom edges are partial.
  append_full(first, 130, 70, test::encode_png(solid(130, 70, 10, 10, 10), 130, 70));
  append_patch(first, 64, 0, 64, 64, test::encode_png(solid(64, 64, 200, 0, 0), 64, 64));
  // The store comes after the patch in the same message, so slot 5 captures red.
  append_store(first, 64, 0, 5);    // the red patch, as just drawn
  append_store(first, 128, 64, 6);  // a corner tile: 2 x 6 pixels inside the canvas
  ASSERT_TRUE(canvas.apply(first));
  ASSERT_EQ(canvas.width, 130u);
  EXPECT_EQ(pixel(canvas, 64, 0), red);
  EXPECT_EQ(pixel(canvas, 0, 0), grey);

  Bytes second;
  append_cached(second, 0, 0, 5);
  append_cached(second, 128, 0, 5);  // clipped to 2 columns
  ASSERT_TRUE(canvas.apply(second));
  // Slot 5 holds the red patch, so drawing it at 0, 0 turns the grey top-left tile red.
  EXPECT_EQ(pixel(canvas, 0, 0), red);
  EXPECT_EQ(pixel(canvas, 63, 63), red);
  // Column 129 is the last of the two columns inside the canvas.
  EXPECT_EQ(pixel(canvas, 129, 63), red);
  // The tile drawn at 0, 0 covers rows 0 to 63 only, so row 64 keeps the grey from the full
  // record.
  EXPECT_EQ(pixel(canvas, 0, 64), grey);

  Bytes unknown_slot;
  append_cached(unknown_slot, 0, 0, 7);
  // Slot 7 was never stored, so the cached record fails.
  EXPECT_FALSE(canvas.apply(unknown_slot));
  Bytes not_an_image;
  append_patch(not_an_image, 0, 0, 1, 1, kImage);
  // A patch whose body has no JPEG or PNG signature fails in decode_image.
  EXPECT_FALSE(canvas.apply(not_an_image));
}

}  // namespace
}  // namespace tandro
