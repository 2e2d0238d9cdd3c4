#pragma once
// The route groups: each is a class with its own dependencies (a Deps struct the serve wiring
// fills), state and lock, a kName, and handlers that are the methods the route table's rows
// name. A group is made once, before the doors serve, and is shared by every call.
//
// A new group: a header of its own (a subfolder once it passes ~600 lines) with its kName, its
// type in Groups::All below, and its rows in routes.cpp naming its methods with on<>.
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/health.hpp"
#include "internal/httpapi/joins/joins.hpp"
#include "internal/httpapi/paths.hpp"
#include "internal/httpapi/phones/phones.hpp"
#include "internal/httpapi/setup/setup.hpp"
#include "internal/httpapi/starts/starts.hpp"
#include "lib/base/error.hpp"

namespace tolvo::httpapi {

class Threads;  // threads/threads.hpp
class Streams;  // hub/streams.hpp
class Accounts;  // accounts/accounts.hpp
class Companion;  // companion/companion.hpp
class Sessions;  // sessions/sessions.hpp
class BedrockRoutes;  // accounts/bedrock_routes.hpp
class Terminals;  // terminals/terminals.hpp

// The groups whose handlers are built. A group left unset answers its rows as not built.
// Guests unset: every guest is refused.
class Groups {
 public:
  using All = std::tuple<std::shared_ptr<Health>, std::shared_ptr<Paths>, std::shared_ptr<Phones>,
                         std::shared_ptr<Joins>, std::shared_ptr<Setup>, std::shared_ptr<Guests>,
                         std::shared_ptr<Threads>, std::shared_ptr<Starts>, std::shared_ptr<Streams>,
                         std::shared_ptr<Accounts>, std::shared_ptr<Companion>, std::shared_ptr<Sessions>,
                         std::shared_ptr<BedrockRoutes>, std::shared_ptr<Terminals>>;

  template <class G>
  const std::shared_ptr<G>& get() const {
    return std::get<std::shared_ptr<G>>(all_);
  }
  template <class G>
  void set(std::shared_ptr<G> g) {
    std::get<std::shared_ptr<G>>(all_) = std::move(g);
  }

  // Notes that the wiring of the group named by reaches group G at call time, so that check()
  // fails while G is unset rather than a call finding it missing.
  template <class G>
  void need(std::string_view by) {
    needs_.push_back({std::string(by), std::string(G::kName), [](const Groups& g) { return g.get<G>() != nullptr; }});
  }
  // Every need met, else the first that is not.
  Status check() const;

 private:
  struct Need {
    std::string by;
    std::string what;
    bool (*met)(const Groups&);
  };
  All all_;
  std::vector<Need> needs_;
};

}  // namespace tolvo::httpapi
