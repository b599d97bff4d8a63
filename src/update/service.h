// The login service: a per-user launchd agent "ru.tandro.agent" whose property
// list lives in "$HOME/Library/LaunchAgents".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace tandro::service {

inline constexpr std::string_view kLabel = "ru.tandro.agent";

// "$HOME/Library/LaunchAgents/ru.tandro.agent.plist"; error "нет HOME".
Result<std::filesystem::path> plist_path();

// The property-list file exists. Never fails.
bool установлена();

// `launchctl list ru.tandro.agent` succeeds. Never fails.
bool работает();

// Runs launchctl; failure to start it has the context "launchctl не запустился".
Result<process::Output> launchctl(const std::vector<std::string>& args);

}  // namespace tandro::service
