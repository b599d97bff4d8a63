// The file upload of one relay link: "file-begin", "file-chunk", "file-end"
// and "file-cancel" from the operators, at most one transfer at a time.
//
// The transfer belongs to the place number (operator) that began it: only
// that place's chunk, end and cancel act on it, a begin from another place
// is refused with "занято" while it runs, and only that operator leaving
// cancels it. Every message acts only while the sender's access is open (2).
// Status records (kind 10) go to the operator concerned alone, through the
// `Reply` the caller gives for that place.
//
// Owned by the link task; not thread-safe. File writes block the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "commands/files_incoming.h"
#include "core/json.h"
#include "screen/records.h"

namespace tandro::files {

// Where a folder comes from; tests give their own.
using FolderRule = std::function<Result<std::filesystem::path>()>;

class Uploads {
 public:
  using Reply = std::function<void(Bytes)>;

  Uploads();
  explicit Uploads(FolderRule folder);
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  // One message of the four kinds; `type` is its "t". Other types are ignored.
  void handle(uint8_t place, uint8_t access, std::string_view type, const json::Json& message, const Reply& reply);

  // The operator at `place` left: his transfer, if any, is cancelled.
  void operator_gone(uint8_t place);
  // The link ended: a transfer in progress is cancelled (nothing half-written
  // is left under the file's name).
  void link_ended();

  bool in_progress() const { return current_.has_value(); }
  std::optional<uint8_t> owner() const;

 private:
  void begin(uint8_t place, const json::Json& message, const Reply& reply);
  void chunk(uint8_t place, const json::Json& message, const Reply& reply);
  void end(uint8_t place, const Reply& reply);
  void cancel(uint8_t place, const Reply& reply);

  struct Current {
    uint8_t place;
    Incoming file;
  };
  FolderRule folder_;
  std::optional<Current> current_;
};

// "size" as the begin message gives it: a non-negative whole number, else 0.
uint64_t announced_size(const json::Json& message);

}  // namespace tandro::files
