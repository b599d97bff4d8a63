// Errors are values. An Error carries a message and the chain of causes that
// led to it, outermost first. Result<T> is std::expected<T, Error>.
//
//   Result<std::string> read(path) {
//     ...
//     return fail("открыть {}", path);               // a new error
//     return std::unexpected(e.context("записать"));  // wrap a cause
//   }
//
// with_causes() gives the message followed by every cause, joined by ": ".
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tandro {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error from errno or a std::error_code, with its system text as message.
  static Error from_errno(int code) { return Error(std::generic_category().message(code)); }
  static Error from_code(const std::error_code& code) { return Error(code.message()); }

  // This error becomes the cause of a new one with the given message.
  [[nodiscard]] Error context(std::string message) const& {
    Error outer(std::move(message));
    outer.causes_.reserve(causes_.size() + 1);
    outer.causes_.push_back(message_);
    outer.causes_.insert(outer.causes_.end(), causes_.begin(), causes_.end());
    return outer;
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // "message: cause: cause ..."
  std::string with_causes() const {
    std::string out = message_;
    for (const auto& c : causes_) {
      out += ": ";
      out += c;
    }
    return out;
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for a failed Result of any type: `return fail("кадр короче: {}", n);`
template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail_with(Error e) { return std::unexpected(std::move(e)); }

// The errno of the last failed call, wrapped with a context message.
inline std::unexpected<Error> fail_errno(std::string context, int code) {
  return std::unexpected(Error::from_errno(code).context(std::move(context)));
}

}  // namespace tandro
