#pragma once
// Publishing one DNS-SD service with its own host record on the local network, for as long as a
// context runs. A `dns-sd` on PATH does it with one proxy registration (-P); otherwise the
// Avahi daemon does it through two `avahi-publish` children, one for the host's address and one
// for the service. Ending the publication kills the children, which withdraws the records.
#include <string>
#include <vector>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::dnssd {

struct Service {
  std::string instance;           // "Tolvo 1a2b3c4d"
  std::string type;               // "_tolvoprv._tcp"
  std::string domain = "local";
  int port = 0;
  std::string host;               // "tolvo-1a2b3c4d.local"
  std::string addr;               // dotted IPv4
  std::vector<std::string> txt;   // one argument each
};

// `dns-sd -P instance type domain port host addr txt...`, the program first.
std::vector<std::string> dns_sd_args(const Service& s);
// `avahi-publish -a -R host addr` and `avahi-publish -s -H host instance type port txt...`.
std::vector<std::string> avahi_address_args(const Service& s);
std::vector<std::string> avahi_service_args(const Service& s);

// Runs the publication until ctx ends or a publisher exits; either exiting ends it (the other is
// killed) with that exit as the result: nothing for status 0, else a failure. env is the whole
// environment of the children.
Status publish(const Context& ctx, const Service& s, const std::vector<std::string>& env);

}  // namespace tolvo::dnssd
