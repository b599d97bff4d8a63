// "--rtc-selftest": one peer connection built as a real session is, with one
// data channel and an offer to nobody, then candidate gathering against one
// STUN server (at most 10 s), then what the local description holds: host
// and server-reflexive candidates and what that means for the direct channel.
// A gathering that runs out of time is a finding, not a failure.
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"

namespace tandro::rtc {

inline constexpr auto kGatherLimit = std::chrono::seconds(10);

Result<void> selftest(const std::string& stun_url, std::chrono::milliseconds limit = kGatherLimit);

// The STUN URL the self-test uses when none is given.
std::string default_stun_url();

}  // namespace tandro::rtc
