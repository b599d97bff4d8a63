// The audit journal as found on disk: whatever a previous run, a crash or a
// person left in "tandro-журнал.txt", followed by one more entry. A first
// input byte of 1 makes the file the rest of the input repeated to the cut
// size or just over (a cut reads, splits and writes 2 MiB: slow, so only the
// seeds that ask for it and their offspring); any other first byte leaves
// the rest as it is, below the cut.
#include <filesystem>
#include <string>

#include "core/files.h"
#include "core/text.h"
#include "fuzz_input.h"
#include "places/journal.h"

namespace {

const std::filesystem::path& journal_path() {
  static const tandro::fuzz::ScratchDir dir("tandro-fuzz-journal");
  static const std::filesystem::path path = dir.path() / "tandro-журнал.txt";
  return path;
}

constexpr std::string_view kCutLine = "(начало журнала отброшено: файл перерос 2 МБ)\n";
constexpr std::string_view kEntry = "оператор 123 456 789 подключён";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace link = tandro::secret_link;
  tandro::fuzz::Input in(data, size);
  const bool large = in.u8() == 1;
  std::string content(in.text(in.rest()));
  if (large && !content.empty()) {
    const std::string unit = content;
    content.reserve(link::kJournalCutSize + unit.size());
    while (content.size() < link::kJournalCutSize) content += unit;
  }
  const auto& path = journal_path();
  FUZZ_CHECK(tandro::files::write(path, content));

  link::в_журнал_файл(path, kEntry);
  (void)link::забрать_очередь();

  auto after = tandro::files::read(path);
  FUZZ_CHECK(after);
  const std::string_view a = *after;
  // The entry is the file's last line, whatever came before it.
  FUZZ_CHECK(a.ends_with(std::string("  ").append(kEntry).append("\n")));
  const bool cut = content.size() >= link::kJournalCutSize && tandro::text::is_utf8(content);
  if (!cut) {
    FUZZ_CHECK(a.starts_with(content));
    return 0;
  }
  // Cut: the note line, then the newer half of the old lines, then the entry.
  FUZZ_CHECK(a.starts_with(kCutLine));
  const auto old_lines = tandro::text::lines(content);
  const auto new_lines = tandro::text::lines(a);
  const size_t kept = old_lines.size() - old_lines.size() / 2;
  FUZZ_CHECK(new_lines.size() == 1 + kept + 1);
  for (size_t i = 0; i < kept; ++i) {
    std::string_view old_line = old_lines[old_lines.size() / 2 + i];
    // A carriage return ending the old file's last line now stands before a line feed.
    if (i + 1 == kept && !content.ends_with('\n') && old_line.ends_with('\r')) old_line.remove_suffix(1);
    FUZZ_CHECK(new_lines[1 + i] == old_line);
  }
  return 0;
}
