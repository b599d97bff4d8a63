#include "commands/uploads.h"

#include <cmath>

#include "commands/file_names.h"
#include "core/base64.h"
#include "core/log.h"
#include "places/journal.h"
#include "window/file_note.h"

namespace tandro::files {
namespace {

constexpr uint8_t kAccessOpen = 2;

std::string string_member(const json::Json& message, const char* key, std::string_view fallback) {
  if (!message.is_object()) return std::string(fallback);
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

}  // namespace

uint64_t announced_size(const json::Json& message) {
  if (!message.is_object()) return 0;
  auto it = message.find("size");
  if (it == message.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return it->get<int64_t>() < 0 ? 0 : static_cast<uint64_t>(it->get<int64_t>());
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d) return static_cast<uint64_t>(d);
  }
  return 0;
}

Uploads::Uploads() : Uploads(target_folder) {}
Uploads::Uploads(FolderRule folder) : folder_(std::move(folder)) {}

std::optional<uint8_t> Uploads::owner() const {
  if (!current_) return std::nullopt;
  return current_->place;
}

void Uploads::handle(uint8_t place, uint8_t access, std::string_view type, const json::Json& message,
                     const Reply& reply) {
  if (access != kAccessOpen) return;
  if (type == "file-begin") {
    begin(place, message, reply);
  } else if (type == "file-chunk") {
    chunk(place, message, reply);
  } else if (type == "file-end") {
    end(place, reply);
  } else if (type == "file-cancel") {
    cancel(place, reply);
  }
}

void Uploads::begin(uint8_t place, const json::Json& message, const Reply& reply) {
  if (current_ && current_->place != place) {
    reply(pack_file(kNoteFailed, "занято: идёт приём файла от другого оператора"));
    return;
  }
  if (current_) {
    current_->file.abort();
    current_.reset();
  }
  const std::string name = string_member(message, "name", "файл");
  const uint64_t size = announced_size(message);
  Result<Incoming> started = [&]() -> Result<Incoming> {
    if (size > kLargestIncoming) return fail("файл больше допустимого: {} байт", size);
    auto folder = folder_();
    if (!folder) return fail_with(folder.error());
    return Incoming::begin_in(*folder, name, size);
  }();
  if (!started) {
    log::out("файлы", "не начал приём: {}", started.error().with_causes());
    reply(pack_file(kNoteFailed, fmt::format("не вышло: {}", started.error().message())));
    return;
  }
  log::out("файлы", "принимаю «{}», {} байт", started->name(), size);
  reply(pack_file(kNoteGoing, fmt::format("принимаю {}", started->name())));
  current_.emplace(Current{place, std::move(*started)});
}

void Uploads::chunk(uint8_t place, const json::Json& message, const Reply& reply) {
  const bool mine = current_ && current_->place == place;
  auto bytes = base64::decode(string_member(message, "data", ""));
  if (!bytes) {
    log::out("файлы", "кусок не разобрался: {}", bytes.error().with_causes());
    if (mine) {
      current_->file.abort();
      current_.reset();
    }
    reply(pack_file(kNoteFailed, "кусок файла испорчен"));
    return;
  }
  if (!mine) return;
  if (auto written = current_->file.chunk(*bytes); !written) {
    log::out("файлы", "приём прерван: {}", written.error().with_causes());
    current_->file.abort();
    current_.reset();
    reply(pack_file(kNoteFailed, fmt::format("не вышло: {}", written.error().message())));
  }
}

void Uploads::end(uint8_t place, const Reply& reply) {
  if (!current_ || current_->place != place) return;
  Incoming file = std::move(current_->file);
  current_.reset();
  auto path = file.finish();
  if (!path) {
    log::out("файлы", "приём прерван: {}", path.error().with_causes());
    reply(pack_file(kNoteFailed, fmt::format("не вышло: {}", path.error().message())));
    return;
  }
  const std::string name = file.name();
  log::out("файлы", "принят «{}» → {}", name, path->string());
  ui::set_file_note(fmt::format("Получен файл: {}", name));
  secret_link::в_журнал(fmt::format("положен файл: {} → {}", name, path->string()));
  reply(pack_file(kNoteDone, fmt::format("готово: {}", name)));
}

void Uploads::cancel(uint8_t place, const Reply& reply) {
  if (current_ && current_->place == place) {
    log::out("файлы", "оператор отменил приём");
    current_->file.abort();
    current_.reset();
  }
  reply(pack_file(kNoteFailed, "передача отменена"));
}

void Uploads::operator_gone(uint8_t place) {
  if (!current_ || current_->place != place) return;
  log::out("файлы", "оператор ушёл, приём «{}» прерван", current_->file.name());
  current_->file.abort();
  current_.reset();
}

void Uploads::link_ended() {
  if (!current_) return;
  log::out("файлы", "связь оборвалась, приём «{}» прерван", current_->file.name());
  current_->file.abort();
  current_.reset();
}

}  // namespace tandro::files
