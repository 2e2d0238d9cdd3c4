// An account of this computer handed to the bridge on another one, which keeps it in its own
// account store.
#include <nlohmann/json.hpp>

#include "internal/hosts/hosts.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"

namespace tolvo::hosts {

namespace {
constexpr auto kTakeWait = std::chrono::seconds(60);
}  // namespace

Result<Taken> Installer::take_account(const Context& ctx, const std::string& target, std::string_view bundle,
                                      bool replace) const {
  auto h = find(target);
  if (!h) return fail(ErrNotAddedHere);
  if (h->terminal_only) return fail(ErrTerminalOnlyAgents);
  auto r = input_run(ctx.with_timeout(kTakeWait), conn_of(*h), bundle,
                     remote_command(replace ? "accounts take --replace" : "accounts take"));
  auto j = nlohmann::json::parse(last_json(r.out).value_or(""), nullptr, false);
  Taken t;
  std::string error, code;
  if (j.is_object()) {
    if (auto a = j.find("account"); a != j.end() && a->is_object()) {
      t.id = json::string_or_empty(*a, "id");
      t.provider = json::string_or_empty(*a, "provider");
      t.label = json::string_or_empty(*a, "label");
      t.kind = json::string_or_empty(*a, "kind");
    }
    error = json::string_or_empty(j, "error");
    code = json::string_or_empty(j, "code");
  }
  if (r.ok() && !t.id.empty()) return t;
  if (code == "replaces_login" || error.starts_with("This replaces the ")) return fail(ErrReplacesLogin);
  if (auto e = str::trim(error); !e.empty())
    return fail(e.size() <= 300 ? std::string(e) : std::string(str::cut_utf8(e, 300)) + "…");
  if (r.out.find("usage:") != std::string::npos)
    return fail("The bridge on that computer is older. Add the computer again to update it.");
  if (r.err) return fail(reach_err(*r.err));
  return fail("The bridge on that computer did not say it kept the account.");
}

}  // namespace tolvo::hosts
