#pragma once
// The route groups: each is a class with its own dependencies (a Deps struct the serve wiring
// fills), state and lock, and its handlers are the methods the route table's rows name.
// A group is made once, before the doors serve, and is shared by every call.
//
// A new group: a header of its own here (a subfolder once it passes ~600 lines), a field
// below, one line in get(), and its rows in routes.cpp name its methods with on<>.
#include <memory>
#include <type_traits>

#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/health.hpp"
#include "internal/httpapi/joins/joins.hpp"
#include "internal/httpapi/paths.hpp"
#include "internal/httpapi/phones/phones.hpp"
#include "internal/httpapi/setup/setup.hpp"
#include "internal/httpapi/starts/starts.hpp"

namespace tolvo::httpapi {

class Threads;  // threads/threads.hpp
class Streams;  // hub/streams.hpp
class Accounts;  // accounts/accounts.hpp
class Companion;  // companion/companion.hpp
class Sessions;  // sessions/sessions.hpp
class BedrockRoutes;  // accounts/bedrock_routes.hpp

// The groups whose handlers are built. A group left unset answers its rows as not built.
struct Groups {
  std::shared_ptr<Health> health;
  std::shared_ptr<Paths> paths;
  std::shared_ptr<Phones> phones;
  std::shared_ptr<Joins> joins;
  std::shared_ptr<Setup> setup;
  std::shared_ptr<Guests> guests;  // unset: every guest is refused
  std::shared_ptr<Threads> threads;
  std::shared_ptr<Starts> starts;
  std::shared_ptr<Streams> streams;
  std::shared_ptr<Accounts> accounts;
  std::shared_ptr<Companion> companion;
  std::shared_ptr<Sessions> sessions;
  std::shared_ptr<BedrockRoutes> bedrock;

  template <class G>
  std::shared_ptr<G> get() const {
    if constexpr (std::is_same_v<G, Health>) {
      return health;
    } else if constexpr (std::is_same_v<G, Paths>) {
      return paths;
    } else if constexpr (std::is_same_v<G, Phones>) {
      return phones;
    } else if constexpr (std::is_same_v<G, Joins>) {
      return joins;
    } else if constexpr (std::is_same_v<G, Setup>) {
      return setup;
    } else if constexpr (std::is_same_v<G, Guests>) {
      return guests;
    } else if constexpr (std::is_same_v<G, Threads>) {
      return threads;
    } else if constexpr (std::is_same_v<G, Starts>) {
      return starts;
    } else if constexpr (std::is_same_v<G, Streams>) {
      return streams;
    } else if constexpr (std::is_same_v<G, Accounts>) {
      return accounts;
    } else if constexpr (std::is_same_v<G, Companion>) {
      return companion;
    } else if constexpr (std::is_same_v<G, Sessions>) {
      return sessions;
    } else if constexpr (std::is_same_v<G, BedrockRoutes>) {
      return bedrock;
    } else {
      static_assert(sizeof(G) == 0, "a group without a field in Groups");
    }
  }
};

}  // namespace tolvo::httpapi
