// The frame record builders' size arithmetic: a message built from records
// the input picks (fields from the input, bodies of any length up to past
// every length field's limit) decodes, record by record, to what was put in;
// a body too long for its field is cut to the field's maximum.
#include <algorithm>
#include <vector>

#include "fuzz_input.h"
#include "record_decoder.h"
#include "screen/records.h"

namespace {

using tandro::Bytes;
using tandro::RecordKind;
using tandro::test::Record;

// Bodies come from one shared buffer, larger than a u16 field can describe.
const Bytes& filler() {
  // Built once on first use; 70000 bytes is more than a u16 length field can describe, so every
  // body can be cut from this one buffer.
  static const Bytes bytes = [] {
    Bytes b(70000);
    // The bytes change from one offset to the next (i * 7 + 1 wraps at 256), so a body read from a
    // shifted offset would not compare equal.
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 7 + 1);
    return b;
  }();
  return bytes;
}

std::span<const uint8_t> body(tandro::fuzz::Input& in) {
  // Lengths cluster around the field limits: 255, 65535 and small ones.
  const uint16_t pick = in.u16();
  // Without the top bit the length is 0..299, which straddles the 255 limit. With it, the length
  // is 65527 + (pick % 16), from 65527 to 65542; for example, pick 0x800F gives 65542, just past
  // 65535.
  size_t n = pick % 300;
  if (pick & 0x8000) n = 65535 - 8 + pick % 16;
  return std::span(filler()).first(std::min(n, filler().size()));
}

std::string_view text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tandro::fuzz::Input in(data, size);
  Bytes message;
  std::vector<Record> expected;
  // Once the input is used up, Input yields zeros, so a record that starts near the end still gets
  // built with zero fields. The cap of 64 keeps each message bounded.
  while (!in.empty() && expected.size() < 64) {
    Record r;
    // The result 0..13 is cast straight to RecordKind, and the switch below has a case for each of
    // the fourteen kinds. Any field a kind does not set stays at Record's default, and the
    // comparison below expects the decoder to leave it the same way.
    const uint8_t kind = in.u8() % 14;
    r.kind = static_cast<RecordKind>(kind);
    switch (r.kind) {
      case RecordKind::full: {
        r.width = in.u16(), r.height = in.u16();
        auto b = body(in);
        // The expected body is the whole run, even at 65542 bytes, so this kind must keep its body
        // uncut through building and decoding.
        r.body.assign(b.begin(), b.end());
        tandro::append_full(message, r.width, r.height, b);
        break;
      }
      case RecordKind::patch: {
        r.x = in.u16(), r.y = in.u16(), r.width = in.u16(), r.height = in.u16();
        auto b = body(in);
        r.body.assign(b.begin(), b.end());
        tandro::append_patch(message, r.x, r.y, r.width, r.height, b);
        break;
      }
      case RecordKind::copy:
        r.src_x = in.u16(), r.src_y = in.u16(), r.x = in.u16(), r.y = in.u16();
        r.width = in.u16(), r.height = in.u16();
        tandro::append_copy(message, r.src_x, r.src_y, r.x, r.y, r.width, r.height);
        break;
      case RecordKind::store:
      case RecordKind::cached:
        r.x = in.u16(), r.y = in.u16(), r.slot = in.u16();
        if (r.kind == RecordKind::store) {
          tandro::append_store(message, r.x, r.y, r.slot);
        } else {
          tandro::append_cached(message, r.x, r.y, r.slot);
        }
        break;
      case RecordKind::pointer: {
        // Casting to int16_t makes the top half of the u16 range negative, so 0xFFFF becomes -1.
        r.pointer_x = int16_t(in.u16()), r.pointer_y = int16_t(in.u16());
        const bool visible = in.flag();
        r.visible = visible ? 1 : 0;
        tandro::append_pointer(message, r.pointer_x, r.pointer_y, visible);
        break;
      }
      case RecordKind::shape: {
        r.width = in.u16(), r.height = in.u16(), r.hot_x = in.u16(), r.hot_y = in.u16();
        auto b = body(in);
        r.body.assign(b.begin(), b.end());
        tandro::append_shape(message, r.width, r.height, r.hot_x, r.hot_y, b);
        break;
      }
      case RecordKind::video: {
        r.x = in.u16(), r.y = in.u16(), r.width = in.u16(), r.height = in.u16(), r.flags = in.u8();
        auto b = body(in);
        r.body.assign(b.begin(), b.end());
        tandro::append_video(message, r.x, r.y, r.width, r.height, r.flags, b);
        break;
      }
      case RecordKind::status:
        r.code = in.u8();
        tandro::append_status(message, r.code);
        break;
      case RecordKind::version: {
        auto b = body(in);
        tandro::append_version(message, text(b));
        // Only the expected body is cut: append_version gets the full text and must itself keep at
        // most kMaxVersionText bytes.
        b = b.first(std::min(b.size(), tandro::kMaxVersionText));
        r.body.assign(b.begin(), b.end());
        break;
      }
      case RecordKind::note: {
        r.code = in.u8();
        auto b = body(in);
        // Both paths must decode as one note with the same code, with the text cut to
        // kMaxNoteText. The bytes from pack_file are appended as they are, so they must form
        // exactly one whole record.
        if (in.flag()) {
          const Bytes packed = tandro::pack_file(r.code, text(b));
          message.insert(message.end(), packed.begin(), packed.end());
        } else {
          tandro::append_note(message, r.code, text(b));
        }
        b = b.first(std::min(b.size(), tandro::kMaxNoteText));
        r.body.assign(b.begin(), b.end());
        break;
      }
      case RecordKind::file: {
        r.code = in.u8();
        auto b = body(in);
        r.body.assign(b.begin(), b.end());
        // The span form and the text form of append_file must decode to the same uncut body.
        if (in.flag()) {
          tandro::append_file(message, r.code, b);
        } else {
          tandro::append_file(message, r.code, text(b));
        }
        break;
      }
      case RecordKind::monitors: {
        r.shown = in.u8();
        std::vector<tandro::MonitorEntry> list(in.u16() % 300);
        // The values are read in the written order, because a braced list is evaluated left to
        // right. Widths and heights of up to 69999 go past the u16 range on purpose.
        for (auto& m : list) m = {in.u8(), in.u32() % 70000, in.u32() % 70000, in.flag()};
        tandro::append_monitors(message, r.shown, list);
        // When shown is kNoShownMonitor, the decoder is expected to give an empty list. Otherwise
        // the list is cut to kMaxMonitors, and each dimension is capped, so 69999 becomes 65535.
        if (r.shown != tandro::kNoShownMonitor) {
          list.resize(std::min(list.size(), tandro::kMaxMonitors));
          for (auto& m : list) m.width = std::min(m.width, 65535u), m.height = std::min(m.height, 65535u);
          r.monitors = list;
        }
        break;
      }
      case RecordKind::clipboard: {
        auto b = body(in);
        r.body.assign(b.begin(), b.end());
        tandro::append_clipboard(message, text(b));
        break;
      }
    }
    expected.push_back(std::move(r));
  }

  // Decoding must succeed and yield exactly one record for each one appended, in the same order.
  auto decoded = tandro::test::decode_message(message);
  FUZZ_CHECK(decoded);
  FUZZ_CHECK(decoded->size() == expected.size());
  size_t total = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const Record& e = expected[i];
    const Record& d = (*decoded)[i];
    total += d.size;
    FUZZ_CHECK(d.kind == e.kind);
    FUZZ_CHECK(d.x == e.x && d.y == e.y && d.width == e.width && d.height == e.height);
    FUZZ_CHECK(d.src_x == e.src_x && d.src_y == e.src_y && d.hot_x == e.hot_x && d.hot_y == e.hot_y);
    FUZZ_CHECK(d.slot == e.slot && d.pointer_x == e.pointer_x && d.pointer_y == e.pointer_y);
    FUZZ_CHECK(d.visible == e.visible && d.flags == e.flags && d.code == e.code && d.shown == e.shown);
    FUZZ_CHECK(d.body == e.body);
    FUZZ_CHECK(d.monitors.size() == e.monitors.size());
    for (size_t m = 0; m < e.monitors.size(); ++m) {
      FUZZ_CHECK(d.monitors[m].index == e.monitors[m].index && d.monitors[m].width == e.monitors[m].width &&
                 d.monitors[m].height == e.monitors[m].height && d.monitors[m].primary == e.monitors[m].primary);
    }
  }
  // The decoded sizes must add up to the whole message, so no builder leaves a gap or stray bytes
  // between its record and the next.
  FUZZ_CHECK(total == message.size());
  return 0;
}
