// The one version text of the agent: printed by --version, written to the
// health file, sent to operators and compared by the self-update.
#pragma once

#include <string_view>

namespace tandro {

inline constexpr std::string_view kVersion = "1.58.0";

}  // namespace tandro
