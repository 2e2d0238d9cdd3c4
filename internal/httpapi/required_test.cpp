// The start-up check of required hooks: every hook a Deps struct marks required is found
// unset on its own and named with its group, and none of the others is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/httpapi/accounts/accounts.hpp"
#include "internal/httpapi/accounts/bedrock_routes.hpp"
#include "internal/httpapi/companion/companion.hpp"
#include "internal/httpapi/desk/desk.hpp"
#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/health.hpp"
#include "internal/httpapi/hosts/hosts.hpp"
#include "internal/httpapi/hub/live.hpp"
#include "internal/httpapi/hub/streams.hpp"
#include "internal/httpapi/joins/joins.hpp"
#include "internal/httpapi/machine.hpp"
#include "internal/httpapi/paths.hpp"
#include "internal/httpapi/phones/phones.hpp"
#include "internal/httpapi/required.hpp"
#include "internal/httpapi/sandboxes/sandboxes.hpp"
#include "internal/httpapi/screens/screens.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/httpapi/setup/setup.hpp"
#include "internal/httpapi/starts/starts.hpp"
#include "internal/httpapi/terminals/terminals.hpp"
#include "internal/httpapi/threads/rows.hpp"
#include "internal/httpapi/threads/threads.hpp"
#include "internal/httpapi/workspace/workspace.hpp"

namespace tolvo::httpapi {
namespace {

// A stand-in for a hook of this signature that the check sees as set; never called.
template <class F>
struct Stub;
template <class R, class... A>
struct Stub<std::function<R(A...)>> {
  static std::function<R(A...)> make() {
    return [](A...) -> R { std::abort(); };
  }
};

// Visits every required hook of d, nested hook sets included, in declaration order.
template <class D, class Fn>
void each_required(D& d, Fn&& fn) {
  boost::pfr::for_each_field(d, [&fn](auto& field) {
    using T = std::remove_cvref_t<decltype(field)>;
    if constexpr (IsRequired<T>::value) {
      fn(field);
    } else if constexpr (HookSet<T>) {
      each_required(field, fn);
    }
  });
}

// Deps with every required hook set, then each left unset in turn: the check names that
// one hook, and with every hook set it passes.
template <class D>
std::vector<std::string> refusals(const std::function<Status(const D&)>& check) {
  D full;
  each_required(full, [](auto& f) { f = Stub<typename std::remove_cvref_t<decltype(f)>::Hook>::make(); });
  std::vector<std::string> out;
  if (auto st = check(full); !st) out.push_back("with every hook set: " + st.error().message());
  const size_t n = required_hooks<D>().size();
  for (size_t i = 0; i < n; ++i) {
    D one = full;
    size_t at = 0;
    each_required(one, [&](auto& f) {
      if (at++ == i) f = typename std::remove_cvref_t<decltype(f)>::Hook{};
    });
    auto st = check(one);
    out.push_back(st ? "passed with hook " + std::to_string(i) + " unset" : st.error().message());
  }
  return out;
}

template <class G>
std::vector<std::string> group_refusals() {
  return refusals<typename G::Deps>([](const typename G::Deps& d) { return Groups::check_hooks<G>(d); });
}

template <class D>
std::vector<std::string> service_refusals(std::string_view what) {
  return refusals<D>([what](const D& d) { return Groups::hooks_status(what, unset_hooks(d)); });
}

std::vector<std::string> expected(std::string_view what, const std::vector<std::string>& hooks) {
  std::vector<std::string> out;
  for (const auto& h : hooks) out.push_back("httpapi: the " + std::string(what) + "'s " + h + " hook is not set");
  return out;
}

// The table of every group's and shared service's required hooks, as the serve wiring must
// set them. A hook added as required shows up here by itself; one taken off the list fails.
TEST(RequiredHooks, EachUnsetHookIsNamedWithItsGroup) {
  struct Case {
    std::string what;
    std::vector<std::string> hooks;
    std::vector<std::string> got;
  };
  const Case cases[] = {
      {"health group", {}, group_refusals<Health>()},
      {"paths group", {}, group_refusals<Paths>()},
      {"phones group",
       {"computer_name", "on_link", "on_unlink", "phones_changed", "rouse", "send_pairbox", "remote_state",
        "remote_on"},
       group_refusals<Phones>()},
      {"joins group",
       {"computer_name", "prompt", "on_invites", "pelk_projects", "pelk_sessions", "acp_projects", "acp_threads",
        "pelk_now"},
       group_refusals<Joins>()},
      {"setup group", {"screen_watching", "on_invites", "guard"}, group_refusals<httpapi::Setup>()},
      {"guests group",
       {"acp_session", "pelk_project_at", "session_projects", "private_link", "on_ended", "on_unlink",
        "phones_changed"},
       group_refusals<Guests>()},
      {"threads group", {"tmux", "term_end", "begin", "goes_on"}, group_refusals<Threads>()},
      {"starts group",
       {"start_guard", "terminal_allowed", "account_env", "bedrock_models_get", "bedrock_models", "load_projects",
        "pelk_create"},
       group_refusals<Starts>()},
      {"streams group", {"revoked", "pane_target", "press_escape"}, group_refusals<Streams>()},
      {"accounts group",
       {"look", "local_key", "via_channel", "computer_name", "launch", "spec", "goes_on", "claim", "release",
        "term_end", "kick", "send_message"},
       group_refusals<Accounts>()},
      {"companion group",
       {"computer_name", "remote_on", "remote_state", "set_remote", "set_computer", "pelk_now", "screen_status",
        "screen_watched", "owner_setup", "notice_owners"},
       group_refusals<Companion>()},
      {"sessions group",
       {"enqueue", "queue_changed", "refresh_stream", "note_limit", "pelk_now", "acp_project_rows", "acp_agents"},
       group_refusals<Sessions>()},
      {"bedrock group", {"book"}, group_refusals<BedrockRoutes>()},
      {"workspace group",
       {"private_link", "restamp", "via_channel", "acp_session", "acp_wrote", "acp_rows"},
       group_refusals<Workspace>()},
      {"terminals group",
       {"lookup_session", "session_dir", "acp_term_open", "acp_attach_screen", "send_message", "revoked", "guard"},
       group_refusals<Terminals>()},
      {"desk group", {"acp_agents"}, group_refusals<Desk>()},
      {"hosts group", {"checks", "private_link"}, group_refusals<Hosts>()},
      {"screens group",
       {"watch_gated", "revoked", "lookup_session", "running", "acp_working"},
       group_refusals<Screens>()},
      {"sandboxes group", {"running", "tmux_name_of", "guard"}, group_refusals<Sandboxes>()},
      {"machine", {"computer_name", "remote_state", "screen_on", "tunnel"}, service_refusals<Machine::Deps>("machine")},
      {"live hub",
       {"acp_rows",      "mark_queue",     "queue_row",   "running",      "recent_for",   "pinned_beyond",
        "pelk_state",    "machine_object", "prompt",      "send_message", "follow_queue", "guest_item",
        "resume",        "read_idle",      "pushes",      "fresh_pushes", "push_events",  "send_push",
        "send_activity", "snap_turn",      "check_merged"},
       service_refusals<Hub::Deps>("live hub")},
      {"thread rows", {"has_term", "guest_row"}, service_refusals<Rows::Deps>("thread rows")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, expected(c.what, c.hooks)) << c.what;
}

// Every group of the table above is one the check knows by the name it fails with.
TEST(RequiredHooks, GroupNamesFollowTheGroups) {
  std::vector<std::string_view> kinds;
  std::apply([&](const auto&... g) { (kinds.push_back(std::remove_cvref_t<decltype(*g)>::kName), ...); },
             Groups::All{});
  EXPECT_EQ(kinds, std::vector<std::string_view>(Groups::kNames.begin(), Groups::kNames.end()));
}

// Through the groups as the wiring holds them: a group made with a hook unset stops the
// check, naming it; a group that is never made stops the serve wiring's check; services are
// read while they live.
TEST(RequiredHooks, CheckReadsTheGroupsMade) {
  Groups g;
  g.set(std::make_shared<Health>(Health::Deps{}));
  Desk::Deps desk;
  g.set(std::make_shared<Desk>(desk));
  auto st = g.check();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "httpapi: the desk group's acp_agents hook is not set");

  desk.acp_agents = [] { return nlohmann::json::array(); };
  g.set(std::make_shared<Desk>(desk));
  EXPECT_TRUE(g.check().has_value());
  st = g.check_every();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "httpapi: the paths group is not made");

  auto machine = std::make_shared<Machine>(Machine::Deps{.computer_name = [] { return std::string("Studio"); }});
  g.hooks_of("machine", machine);
  st = g.check();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "httpapi: the machine's remote_state hook is not set");
  machine.reset();
  EXPECT_TRUE(g.check().has_value());
}

}  // namespace
}  // namespace tolvo::httpapi
