/*
 * Turns JSON text into a Json value and reports parser exceptions as failures. parse_strict adds a
 * parser callback that keeps one set of seen keys for each open object. On the first repeated key
 * it aborts with its own exception, which becomes a separate failure message.
 */
#include "core/json.h"

#include <set>
#include <vector>

namespace tandro::json {
namespace {

// Thrown from inside the parser callback to stop parsing at once; it carries the repeated key for
// the message.
struct DuplicateKey {
  std::string key;
};

}  // namespace

Result<Json> parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return fail("{}", e.what());
  }
}

Result<Json> parse_strict(std::string_view text) {
  // One set per currently open object, innermost last, so the same key may appear in sibling or
  // nested objects.
  std::vector<std::set<std::string>> seen;
  auto check = [&seen](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!seen.back().insert(parsed.get<std::string>()).second) {
          throw DuplicateKey{parsed.get<std::string>()};
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text, check);
  } catch (const DuplicateKey& d) {
    return fail("ключ «{}» повторён", d.key);
  } catch (const Json::exception& e) {
    return fail("{}", e.what());
  }
}

}  // namespace tandro::json
