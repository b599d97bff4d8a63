#include "agent/modes.h"

#include <algorithm>
#include <iterator>

#include "core/args.h"
#include "core/log.h"
#include "window/site.h"

namespace tandro::agent {
namespace {

// Options that take the next argument as their value, whatever it looks like.
constexpr std::string_view kWithValue[] = {"--connect", "--id",       "--bind",
                                           "--join",    "--operator", "--rtc-selftest"};

// A name that pick_mode tests but that is missing both here and from kWithValue is rejected by
// check_arguments before its mode can run. Help is the exception, because entry prints it earlier.
constexpr std::string_view kFlags[] = {
    // modes
    "--window", "--client-window", "--install-service", "--uninstall-service", "--service",
    "--show", "--set-password", "--clear-password", "--version", "--update-status", "--check-update",
    "--self-update", "--unbind", "--bind-status", "--sas-status", "--password-status", "--probe-encoders",
    "--test-encode", "--bench-region", "--bench-synth", "--help", "-h",
    // options of the run mode
    "--listen", "--no-consent", "--autostart", "--secure-helper", "--session-helper",
};

constexpr std::string_view kLinkPrefix = "tandro://";

// Longer than any computer number, short enough to stay a number.
constexpr size_t kMaxIdDigits = 32;

// The search is linear and matches exactly and case-sensitively, so "--Help" is unknown.
template <size_t N>
bool one_of(const std::string_view (&names)[N], std::string_view arg) {
  return std::find(std::begin(names), std::end(names), arg) != std::end(names);
}

bool is_link(std::string_view arg) { return arg.starts_with(kLinkPrefix); }

}  // namespace

Result<void> check_arguments(const std::vector<std::string>& args) {
  // The loop starts at 1 so the program path is never judged.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (one_of(kWithValue, arg)) {
      // The following word is skipped even when it looks like an option, so in "--id --listen" the
      // --listen is never checked. When the option is the last word, the loop simply ends.
      ++i;  // its value, if any
      continue;
    }
    if (one_of(kFlags, arg) || is_link(arg)) continue;
    // "-x" is reported as an unknown option and "foo" as a stray argument.
    if (arg.starts_with("-")) {
      return fail("неизвестный параметр «{}»; что агент понимает, показывает tandro-agent --help",
                  log::quote(arg));
    }
    return fail("лишний аргумент «{}»; что агент понимает, показывает tandro-agent --help", log::quote(arg));
  }
  return {};
}

Pick pick_mode(const std::vector<std::string>& args) {
  using args::has;
  auto row = [](Mode m) { return Pick{m, std::nullopt}; };
  // --window wins over everything, help included.
  if (has(args, "--window") || has(args, "--client-window")) return row(Mode::window);
  if (has(args, "--help") || has(args, "-h")) return row(Mode::help);
  if (has(args, "--install-service")) return row(Mode::install_service);
  if (has(args, "--uninstall-service")) return row(Mode::uninstall_service);
  if (has(args, "--service")) return row(Mode::service);
  if (has(args, "--show")) return row(Mode::show);
  // --operator is tested before any link, so its value, possibly empty, is the target even when a
  // link is present too.
  if (has(args, "--operator")) {
    auto value = args::value(args, "--operator");
    return Pick{Mode::operator_window, value ? std::optional<std::string>(*value) : std::nullopt};
  }
  // The program path is skipped when there is one; the empty check keeps begin()+1 from passing
  // end().
  auto link = std::find_if(args.begin() + (args.empty() ? 0 : 1), args.end(), [](const auto& a) { return is_link(a); });
  if (link != args.end()) return Pick{Mode::operator_window, link::номер_из_ссылки(*link)};
  if (has(args, "--set-password")) return row(Mode::set_password);
  if (has(args, "--clear-password")) return row(Mode::clear_password);
  if (has(args, "--version")) return row(Mode::version);
  if (has(args, "--update-status")) return row(Mode::update_status);
  if (has(args, "--check-update")) return row(Mode::check_update);
  if (has(args, "--self-update")) return row(Mode::self_update);
  if (has(args, "--rtc-selftest")) return row(Mode::rtc_selftest);
  if (has(args, "--bind")) return row(Mode::bind);
  if (has(args, "--join")) return row(Mode::join);
  if (has(args, "--unbind")) return row(Mode::unbind);
  if (has(args, "--bind-status")) return row(Mode::bind_status);
  if (has(args, "--sas-status")) return row(Mode::sas_status);
  if (has(args, "--password-status")) return row(Mode::password_status);
  if (has(args, "--probe-encoders")) return row(Mode::probe_encoders);
  if (has(args, "--test-encode")) return row(Mode::test_encode);
  if (has(args, "--bench-region")) return row(Mode::bench_region);
  if (has(args, "--bench-synth")) return row(Mode::bench_synth);
  // No row matched, which includes a command line with nothing but the program.
  return row(Mode::run);
}

Result<void> check_id(const std::vector<std::string>& args) {
  auto id = args::value(args, "--id");
  if (!id) return {};
  // "007" passes, since leading zeros are kept. An empty value fails, as do 33 digits, "+1" and
  // any non-ASCII digit.
  const bool digits = !id->empty() && id->size() <= kMaxIdDigits &&
                      std::all_of(id->begin(), id->end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) {
    return fail("--id «{}»: номер компьютера — от 1 до {} цифр", log::quote(*id), kMaxIdDigits);
  }
  return {};
}

}  // namespace tandro::agent
