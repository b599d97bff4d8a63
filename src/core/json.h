// JSON helpers over nlohmann-json.
//
// - `Json` (nlohmann::json) keeps object keys in ascending byte order, which is
//   the order every composed message uses; compact() writes it without spaces.
// - `OrderedJson` keeps insertion order, for files whose key order is fixed.
// - parse() reads a text into a value; parse_strict() also refuses an object
//   that names one key twice, where a format demands it.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tandro::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
inline std::string compact(const OrderedJson& v) {
  return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<Json> parse(std::string_view text);
Result<Json> parse_strict(std::string_view text);

}  // namespace tandro::json
