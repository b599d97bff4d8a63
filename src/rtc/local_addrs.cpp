/*
 * Lists the machine's IPv4 interface addresses with getifaddrs, skips those whose first octet is
 * 127, formats each as text with port 0 and keeps each address once; when listing fails or nothing
 * remains, it logs that and returns the wildcard address alone, so callers always get at least one
 * entry.
 */
#include "rtc/local_addrs.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "core/log.h"

namespace tandro::rtc {

std::vector<std::string> local_udp_addrs() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    log::err("rtc", "не перечислил сетевые интерфейсы: {}", std::strerror(errno));
  } else {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      const uint32_t host = ntohl(in->sin_addr.s_addr);
      if ((host >> 24) == 127) continue;
      char text[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
      std::string entry = std::string(text) + ":0";
      // An address reported by two interfaces is kept only once.
      if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
    }
    freeifaddrs(list);
  }
  if (out.empty()) {
    log::err("rtc", "интерфейсов не нашлось, слушаю {}", "0.0.0.0:0");
    out.push_back("0.0.0.0:0");
  }
  return out;
}

}  // namespace tandro::rtc
