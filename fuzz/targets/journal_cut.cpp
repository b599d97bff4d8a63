// The audit journal as found on disk: whatever a previous run, a crash or a
// person left in "tandro-журнал.txt", followed by one more entry. A first
// input byte of 1 makes the file the rest of the input repeated to the cut
// size or just over (a cut reads, splits and writes 2 MiB: slow, so only the
// seeds that ask for it and their offspring); any other first byte leaves
// the rest as it is, below the cut.
#include <filesystem>
#include <string>

#include "core/files.h"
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
  if (content.size() < link::kJournalCutSize) {
    FUZZ_CHECK(a.starts_with(content));
    return 0;
  }
  // Cut: the note line, then the lines that start within the old file's last
  // half of the cut size, whatever bytes they hold, then the entry.
  const size_t from = content.size() - link::kJournalCutSize / 2 - 1;
  const size_t line_end = content.find('\n', from);
  std::string expected(kCutLine);
  if (line_end != std::string::npos) expected.append(content, line_end + 1);
  if (!expected.ends_with('\n')) expected.push_back('\n');
  FUZZ_CHECK(a.starts_with(expected));
  FUZZ_CHECK(a.size() < content.size());
  return 0;
}
