// The argument list: every argument, argument 0 included, as UTF-8 text. An
// option is recognised only as a whole argument equal to its text.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandro::args {

inline bool has(const std::vector<std::string>& args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

// The argument right after the first occurrence of name, whatever it looks
// like; nothing when name is absent or last.
inline std::optional<std::string_view> value(const std::vector<std::string>& args,
                                             std::string_view name) {
  auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return std::string_view(*std::next(it));
}

}  // namespace tandro::args
