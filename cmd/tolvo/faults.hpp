#pragma once
// The request-fault wrapper of the serve wiring's HTTP servers.
#include "lib/net/http.hpp"

namespace tolvo::cli {

// Serves each request with next under the diagnostics guard: a fault is recorded as a report.
net::Handler guarded_handler(net::Handler next);

}  // namespace tolvo::cli
