// The local addresses the direct channel binds its UDP sockets to: every
// IPv4 address of the machine whose first octet is not 127, as "a.b.c.d:0"
// (the port chosen by the system); "0.0.0.0:0" alone when there is none.
// IPv6 is never used.
#pragma once

#include <string>
#include <vector>

namespace tandro::rtc {

std::vector<std::string> local_udp_addrs();

}  // namespace tandro::rtc
