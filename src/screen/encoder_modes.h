// The encoder's command-line modes: "--test-encode" grabs the main display and
// times its NV12 conversion; "--bench-region" waits up to 40 s for motion on
// the main display. Both end where a video encoder would start, which this
// platform does not have.
#pragma once

#include "core/error.h"

namespace tandro {

inline constexpr std::string_view kNoH264 = "кодировщик H.264 на этой платформе пока не поддержан";

Result<void> test_encode();
Result<void> bench_region();

}  // namespace tandro
