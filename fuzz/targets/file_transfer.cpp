// Files from the operator as the relay link hands them over: a run of text
// frames ("file-begin", "file-chunk", "file-end", "file-cancel" from two
// places) read by the envelope and given to files::Uploads, which cleans the
// name, decodes the base64 chunks and writes into a scratch folder.
//
// Input: sized runs; the first is also checked as a raw file name and as
// base64 text on their own.
#include <filesystem>
#include <string>

#include "commands/file_names.h"
#include "commands/uploads.h"
#include "core/base64.h"
#include "fuzz_input.h"
#include "link/protocol.h"

namespace {

bool is_plain_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 32 || c == 127) return false;
  return name.front() != '.' && name.back() != '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace files = tandro::files;
  namespace base64 = tandro::base64;
  static tandro::fuzz::ScratchDir scratch("fuzz-file-transfer");
  const std::filesystem::path folder = scratch.path() / "Tandro";
  tandro::fuzz::Input in(data, size);

  const std::string_view first = in.text(in.sized_bytes(1024));
  const std::string name = files::clean_name(first);
  FUZZ_CHECK(is_plain_name(name));
  if (auto bytes = base64::decode(first)) FUZZ_CHECK(base64::encode(*bytes) == first);  // one encoding each

  {
    files::Uploads uploads([&]() -> tandro::Result<std::filesystem::path> { return folder; });
    const files::Uploads::Reply reply = [](auto) {};
    for (std::string_view frame = first; !frame.empty() || !in.empty(); frame = in.text(in.sized_bytes(4096))) {
      const auto envelope = tandro::link::envelope(frame);
      if (!envelope.type) continue;
      uploads.handle(envelope.place % 2, 2, *envelope.type, *envelope.object, reply);
    }
    uploads.link_ended();
    FUZZ_CHECK(!uploads.in_progress());
  }

  // Whatever arrived is a whole file in the folder; nothing is left under a
  // temporary name.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    FUZZ_CHECK(!entry.path().filename().string().starts_with(files::kTemporaryPrefix));
    std::filesystem::remove(entry.path());
  }
  return 0;
}
