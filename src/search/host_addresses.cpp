/*
 * Turns interface addresses given as text into dotted IPv4 ones, dropping those the filter rejects
 * and keeping the order.
 */
#include "search/host_addresses.h"

#include <arpa/inet.h>

#include <cstring>

#include "host/net_interfaces.h"

namespace search {

std::optional<std::string> nonLoopbackIPv4(std::string_view address) {
  std::string text(address);
  in_addr v4;
  if (::inet_pton(AF_INET, text.c_str(), &v4) != 1) {
    in6_addr v6;
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6))
      return std::nullopt;
    // Bytes 12 to 15 hold the IPv4 address, already in network order: ::ffff:a.b.c.d gives
    // a.b.c.d.
    std::memcpy(&v4, &v6.s6_addr[12], 4);
  }
  // The top byte decides, so the whole 127 range is dropped, not just its first host.
  if ((ntohl(v4.s_addr) >> 24) == 127) return std::nullopt;
  char buf[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &v4, buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

std::vector<std::string> hostIPv4Addresses() {
  std::vector<std::string> out;
  for (const auto& a : host::InterfaceAddresses())
    if (auto v4 = nonLoopbackIPv4(a)) out.push_back(*v4);
  return out;
}

}  // namespace search
