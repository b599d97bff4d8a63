// Messages the person reads when no window can be brought forward.
#pragma once

#include <string_view>

namespace tandro::ui {

inline constexpr std::string_view kNotRunning =
    "Tandro сейчас не запущен.\n\nПрограмма работает службой и поднимается сама при включении "
    "компьютера. Если окна нет, перезагрузите компьютер или обратитесь в поддержку.";

inline constexpr std::string_view kAlreadyRunning =
    "Tandro уже работает на этом компьютере.\n\nОкно не открылось — возможно, программа сейчас "
    "обновляется. Попробуйте ещё раз через минуту или найдите значок Tandro рядом с часами.";

}  // namespace tandro::ui
