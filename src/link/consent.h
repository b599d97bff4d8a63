// The consent dialog: after a right one-time code the person at the computer
// is asked whether the operator may connect. On this platform the dialog is
// `zenity --question` on the person's display; its exit status is the answer.
//
// ask() returns at once; the dialog runs on an operating-system thread of its
// own, with no time limit. The answer is applied only while the watcher still
// waits for it (access state 1, asking): a wrong code or a password meanwhile
// wins over a late answer. The thread then clears `dialog_open` and calls
// `answered` (which must be safe to call from any thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandro::consent {

inline constexpr std::string_view kTitle = "Tandro — запрос подключения";
inline constexpr std::string_view kAllow = "Разрешить";
inline constexpr std::string_view kRefuse = "Отклонить";

// The question, naming the operator when his name is known.
std::string text(const std::optional<std::string>& кто);

// zenity's arguments; the name is passed as plain text, never as markup.
std::vector<std::string> zenity_args(const std::optional<std::string>& кто);

// Shows the dialog and answers whether the person allowed (blocks).
bool спросить(const std::optional<std::string>& кто);

void ask(std::optional<std::string> кто, std::shared_ptr<std::atomic<uint8_t>> access,
         std::shared_ptr<std::atomic<bool>> dialog_open, std::function<void()> answered);

}  // namespace tandro::consent
