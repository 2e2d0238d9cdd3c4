#pragma once
// The route groups: each is a class with its own dependencies (a Deps struct the serve wiring
// fills), state and lock, a kName, and handlers that are the methods the route table's rows
// name. A group is made once, before the doors serve, and is shared by every call.
//
// A new group: a header of its own (a subfolder once it passes ~600 lines) with its kName, a
// forward declaration and its type in Groups::All below, a tolvo_httpapi_group block in
// CMakeLists.txt, and its rows in routes.cpp naming its methods with on<>.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "internal/httpapi/required.hpp"
#include "internal/pair/pair.hpp"
#include "lib/base/error.hpp"
#include "lib/net/http.hpp"

namespace tolvo::httpapi {

// Each group is its own CMake target on the core, so the core names them only here.
class Health;  // health.hpp
class Paths;  // paths.hpp
class Phones;  // phones/phones.hpp
class Joins;  // joins/joins.hpp
class Setup;  // setup/setup.hpp
class Guests;  // guests/guests.hpp
class Threads;  // threads/threads.hpp
class Starts;  // starts/starts.hpp
class Streams;  // hub/streams.hpp
class Accounts;  // accounts/accounts.hpp
class Companion;  // companion/companion.hpp
class Sessions;  // sessions/sessions.hpp
class BedrockRoutes;  // accounts/bedrock_routes.hpp
class Workspace;  // workspace/workspace.hpp
class Terminals;  // terminals/terminals.hpp
class Desk;  // desk/desk.hpp
class Hosts;  // hosts/hosts.hpp
class Screens;  // screens/screens.hpp
class Sandboxes;  // sandboxes/sandboxes.hpp

// The guest group's side of the authentication wrapper, which the core calls without that
// group's header.
class GuestDoor {
 public:
  // A bearer key of a guest whose access ended.
  virtual bool ended_key(const net::Request& r) const = 0;
  // Passes a guest's call, or writes its refusal and returns false.
  virtual bool gate(net::ResponseWriter& w, net::Request& r, const ::tolvo::pair::Identity& id) = 0;

 protected:
  ~GuestDoor() = default;
};

// The groups whose handlers are built. A group left unset answers its rows as not built.
// Guests unset: every guest is refused.
class Groups {
 public:
  using All = std::tuple<std::shared_ptr<Health>, std::shared_ptr<Paths>, std::shared_ptr<Phones>,
                         std::shared_ptr<Joins>, std::shared_ptr<Setup>, std::shared_ptr<Guests>,
                         std::shared_ptr<Threads>, std::shared_ptr<Starts>, std::shared_ptr<Streams>,
                         std::shared_ptr<Accounts>, std::shared_ptr<Companion>, std::shared_ptr<Sessions>,
                         std::shared_ptr<BedrockRoutes>, std::shared_ptr<Workspace>,
                         std::shared_ptr<Terminals>, std::shared_ptr<Desk>, std::shared_ptr<Hosts>,
                         std::shared_ptr<Screens>, std::shared_ptr<Sandboxes>>;

  template <class G>
  const std::shared_ptr<G>& get() const {
    return std::get<std::shared_ptr<G>>(all_);
  }
  template <class G>
  void set(std::shared_ptr<G> g) {
    if constexpr (std::is_base_of_v<GuestDoor, G>) guest_door_ = g;
    // Made here, where G is whole: the core names the groups only by declaration.
    hooks_[index<G>()] = g ? +[](const Groups& all) { return unset_hooks(all.get<G>()->deps()); } : nullptr;
    std::get<std::shared_ptr<G>>(all_) = std::move(g);
  }
  // The guests group as the authentication wrapper sees it; nullptr while it is unset.
  const std::shared_ptr<GuestDoor>& guest_door() const { return guest_door_; }

  // Notes that the wiring of the group named by reaches group G at call time, so that check()
  // fails while G is unset rather than a call finding it missing.
  template <class G>
  void need(std::string_view by) {
    needs_.push_back({std::string(by), std::string(G::kName), [](const Groups& g) { return g.get<G>() != nullptr; }});
  }
  // Group G for the wiring of the group named by, which holds it from now on: G is made
  // first. While it is not, the pointer is null and check() fails naming both.
  template <class G>
  G* made(std::string_view by) {
    G* g = get<G>().get();
    if (!g) needs_.push_back({std::string(by), std::string(G::kName), [](const Groups&) { return false; }});
    return g;
  }
  // A shared service the groups reach (the live hub, the thread rows, the machine), named as
  // a failure names it, whose required hooks check() reads too while it lives.
  template <class S>
  void hooks_of(std::string what, const std::shared_ptr<S>& s) {
    services_.push_back({std::move(what), [w = std::weak_ptr<S>(s)] {
                           auto held = w.lock();
                           return held ? unset_hooks(held->deps()) : std::vector<std::string>{};
                         }});
  }

  // Every need met and every required hook of the groups made and of the services set, else
  // the first failure.
  Status check() const;
  // The same, and every group made: the serve wiring's check before the doors serve.
  Status check_every() const;

  // Refuses the first of a group's or a service's unset required hooks, naming both.
  static Status hooks_status(std::string_view what, const std::vector<std::string>& unset);
  template <class G>
  static Status check_hooks(const typename G::Deps& deps) {
    return hooks_status(std::string(G::kName) + " group", unset_hooks(deps));
  }

  // The groups' names (their kName) in the order of All, for the failures of a group not made.
  static const std::array<std::string_view, std::tuple_size_v<All>> kNames;

 private:
  template <class G, size_t I = 0>
  static constexpr size_t index() {
    if constexpr (std::is_same_v<std::tuple_element_t<I, All>, std::shared_ptr<G>>) {
      return I;
    } else {
      return index<G, I + 1>();
    }
  }
  static constexpr size_t kCount = std::tuple_size_v<All>;
  struct Service {
    std::string what;
    std::function<std::vector<std::string>()> unset;
  };
  struct Need {
    std::string by;
    std::string what;
    bool (*met)(const Groups&);
  };
  All all_;
  std::shared_ptr<GuestDoor> guest_door_;
  std::vector<Need> needs_;
  // Per group of All, in its order: the unset required hooks of the group made.
  std::array<std::vector<std::string> (*)(const Groups&), kCount> hooks_{};
  std::vector<Service> services_;
};

}  // namespace tolvo::httpapi
