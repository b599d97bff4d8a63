// The operator's special requests: the secure attention sequence
// (Ctrl+Alt+Del) and a restart with automatic return are mechanisms of
// another operating system and are refused here with a note to the operator,
// since his page offers the buttons for every machine; the viewer's report of
// its video capability is stored for the capture loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/app_state.h"
#include "core/error.h"

namespace tandro::special {

inline constexpr std::string_view kSasReason = "Ctrl+Alt+Del доступен только на Windows";
inline constexpr std::string_view kRebootReason = "перезагрузка по просьбе оператора пока доступна только на Windows";
inline constexpr std::string_view kRebootNobody = "перезагрузка не запущена: не знаю, кого пускать обратно";

// The return mark {"оператор":…,"имя":"","когда":…}, members in that order,
// no spaces. The error reads "записать {path}" with its cause.
Result<void> записать_метку(const std::filesystem::path& path, const std::string& operator_id, uint64_t when);

// "sas": the refusal note (kind 10, code 2) on the bus and the audit entry.
void on_sas(const AppState& state);

// "reboot": with an operator identifier the return mark is written to
// `mark_path` and taken straight back (the restart never starts); then the
// refusal note and the audit entry. `mark_path` is the mark's file or the
// error of finding it.
void on_reboot(const AppState& state, const std::optional<std::string>& operator_id,
               const Result<std::filesystem::path>& mark_path);

// "caps": honoured before access is open.
void on_caps(const AppState& state, bool video);

}  // namespace tandro::special
