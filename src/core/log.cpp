#include "core/log.h"

#include <string>

namespace tandro::log {

void line(std::FILE* stream, std::string_view text) {
  std::string buf;
  buf.reserve(text.size() + 1);
  buf.append(text);
  buf.push_back('\n');
  std::fwrite(buf.data(), 1, buf.size(), stream);
  std::fflush(stream);
}

}  // namespace tandro::log
