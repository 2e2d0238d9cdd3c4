#include "cmd/tolvo/faults.hpp"

#include "internal/diag/guard.hpp"

namespace tolvo::cli {

net::Handler guarded_handler(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) { diag::guard([&] { next(w, r); }); };
}

}  // namespace tolvo::cli
