#pragma once
// Method-and-path routing: "GET /api/sessions/{id}", "{rest...}", "{$}", subtree patterns
// ending in "/", method-less patterns, the most specific pattern winning, GET serving HEAD.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/net/http.hpp"

namespace tolvo::net {

struct Match {
  std::string pattern;  // as registered
  std::map<std::string, std::string> values;
  const Handler* handler = nullptr;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Fails for a malformed pattern or one that conflicts with an earlier one.
  Status handle(std::string_view pattern, Handler h);
  // Dispatches: sets r.pattern and r.path_values, or answers 301 to the clean path, 405 with
  // Allow when only the method differs, 404 when nothing matches.
  void serve(ResponseWriter& w, Request& r) const;
  // The handler serve() would run, or nullopt (no redirects or 405 here).
  std::optional<Match> match(std::string_view method, std::string_view path) const;
  // Registered patterns in registration order.
  std::vector<std::string> patterns() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "/a/../b//c" -> "/b/c", keeping a trailing slash.
std::string clean_path(std::string_view p);

}  // namespace tolvo::net
