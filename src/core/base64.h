// Standard base64 (RFC 4648 section 4: the "+/" alphabet with "=" padding).
//
// Decoding is strict: the length must be a multiple of four, only the
// alphabet may appear (no white space, no line breaks, no "-_"), padding only
// at the very end and only as much as the last group needs, and the bits the
// padding leaves over must be zero, so that every byte string has exactly one
// accepted encoding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tandro::base64 {

Result<std::vector<uint8_t>> decode(std::string_view text);

std::string encode(std::span<const uint8_t> bytes);

}  // namespace tandro::base64
