// The addresses a database node tells the operator to enter elsewhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace search {

// Non-loopback IPv4 addresses of every interface, in the system's order.
std::vector<std::string> hostIPv4Addresses();
// The IPv4 address an interface address stands for (also in the IPv6-mapped
// form), unless it is loopback or not IPv4 at all.
std::optional<std::string> nonLoopbackIPv4(std::string_view address);

}  // namespace search
