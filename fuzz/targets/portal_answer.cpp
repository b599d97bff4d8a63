// The account portal's answers to register, bind and join, and the binding
// file read back: whatever the portal or the disk holds is either a complete
// binding or a refusal, and a saved binding reads back as it was.
#include <optional>
#include <string>

#include "enrol/bind.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bind = tandro::bind;
  const std::string_view text = tandro::fuzz::as_text(data, size);

  if (auto b = bind::разобрать(text)) {
    auto again = bind::разобрать(bind::текст_файла(*b));
    FUZZ_CHECK(again && *again == *b);
  }
  const std::optional<bind::Привязка> registration = bind::Привязка{"100000001", "s-reg", ""};
  for (const auto& reg : {std::optional<bind::Привязка>{}, registration}) {
    if (auto b = bind::разобрать_ответ_привязки(text, reg)) {
      FUZZ_CHECK(!b->номер.empty() && !b->секрет.empty() && !b->организация.empty());
    } else {
      FUZZ_CHECK(b.error().вид == bind::Отказ::Вид::другое && !b.error().словами().empty());
    }
  }
  if (auto organisation = bind::разобрать_ответ_вступления(text)) FUZZ_CHECK(!organisation->empty());
  return 0;
}
