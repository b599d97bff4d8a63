// The update state files beside the executable, as a person, an installer or
// an interrupted update left them, and the version texts compared at start-up.
// Both files belong to this fuzz executable's own folder.
#include <string>

#include "core/files.h"
#include "core/text.h"
#include "core/version.h"
#include "fuzz_input.h"
#include "places/beside_exe.h"
#include "update/update_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace update = tandro::update;
  tandro::fuzz::Input in(data, size);
  const std::string_view choice = in.text(in.sized_bytes(64));
  const std::string_view state = in.text(in.rest());

  (void)update::parse_version(state);

  auto choice_path = update::beside_exe("tandro-обновления.txt");
  FUZZ_CHECK(choice_path);
  FUZZ_CHECK(tandro::files::write(*choice_path, choice));
  const bool automatic = update::обновляться_самой();
  if (choice.find("вручную") == std::string_view::npos) FUZZ_CHECK(automatic);

  update::записать_состояние(state);
  const std::string read = update::состояние();
  FUZZ_CHECK(tandro::text::is_utf8(read));
  FUZZ_CHECK(tandro::text::trim(read) == read);
  update::прибрать_состояние();
  const std::string left = update::состояние();
  // What stays is only a pending update to a newer version.
  if (!left.empty()) {
    FUZZ_CHECK(left == read);
    const auto blank = left.find(' ');
    FUZZ_CHECK(blank != std::string::npos);
    const std::string_view word = std::string_view(left).substr(0, blank);
    FUZZ_CHECK(word == "ждёт" || word == "ставлю");
    FUZZ_CHECK(update::parse_version(tandro::kVersion) < update::parse_version(left.substr(blank + 1)));
  }
  return 0;
}
