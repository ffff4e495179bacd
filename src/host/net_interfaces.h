// The addresses of the host's network interfaces.
#pragma once

#include <string>
#include <vector>

namespace host {

// Every IPv4 and IPv6 address of every interface, as text, in the order the
// system lists them; empty if the list cannot be read.
std::vector<std::string> InterfaceAddresses();

}  // namespace host
