// The companion's sign-in sheet for a computer: the tools there, a start, its state, a pasted
// code and a stop. The runs outlive their requests in the group's registry.
#include <algorithm>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/signin_run.hpp"
#include "internal/accounts/text.hpp"
#include "internal/hosts/signin.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/hosts/hosts.hpp"
#include "internal/httpapi/hosts/texts.hpp"
#include "internal/httpapi/reply.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"

namespace tolvo::httpapi {

namespace {

using ordered = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr auto kCodeSettle = 300ms;

std::string sign_in_key(const std::string& target, const std::string& tool) { return target + '\0' + tool; }

ordered none_state(const std::string& tool) {
  ordered o = ordered::object();
  o["tool"] = tool;
  o["state"] = "none";
  return o;
}

std::string text_in(const nlohmann::json& j, const char* key) { return tolvo::json::string_or_empty(j, key); }

}  // namespace

Result<Hosts::SignInAsk> Hosts::sign_in_body(net::Request& r) const {
  auto asked = TRY(host_ask(r));
  SignInAsk a{.target = asked.target,
              .tool = std::string(str::trim(text_in(asked.body, "tool"))),
              .label = text_in(asked.body, "label"),
              .code = text_in(asked.body, "code")};
  if (auto it = asked.body.find("code"); it != asked.body.end() && it->is_string()) {
    accounts::text::wipe(it->get_ref<std::string&>());
  }
  const auto& names = accounts::kProviders;
  if (std::find(names.begin(), names.end(), a.tool) == names.end()) {
    std::string all;
    for (const auto& n : names) all += (all.empty() ? "" : ", ") + n;
    accounts::text::wipe(a.code);
    return reject(400, "bad_request", "tool must be one of " + all + ".");
  }
  return a;
}

std::shared_ptr<hosts::SignInRun> Hosts::sign_in_of(const std::string& target, const std::string& tool) const {
  std::lock_guard lock(mu_);
  auto it = sign_ins_.find(sign_in_key(target, tool));
  return it == sign_ins_.end() ? nullptr : it->second;
}

Result<Reply> Hosts::companion_host_sign_in_tools(net::Request& r) {
  auto asked = TRY(host_ask(r));
  auto tools = deps_.installer->sign_in_tools(r.ctx, asked.target);
  if (!tools) return reject(502, "unreachable", cut_message(tools.error().message(), 400));
  ordered o = ordered::object();
  o["tools"] = ordered::array();
  o["signIns"] = ordered::object();
  for (const auto& t : *tools) {
    o["tools"].push_back(accounts::to_json(t));
    if (auto run = sign_in_of(asked.target, t.tool)) o["signIns"][t.tool] = accounts::to_json(run->state());
  }
  return Reply::json(200, o);
}

Result<Reply> Hosts::companion_host_sign_in(net::Request& r) {
  auto a = TRY(sign_in_body(r));
  accounts::text::wipe(a.code);
  if (auto run = sign_in_of(a.target, a.tool); run && !run->state().over()) {
    return Reply::json(200, accounts::to_json(run->state()));
  }
  // The sign-in outlives the companion's wait: it ends with its own limit, a stop or the bridge.
  auto started = deps_.installer->start_sign_in(deps_.base, a.target, a.tool, a.label);
  if (!started) return reject(502, "unreachable", cut_message(started.error().message(), 400));
  std::shared_ptr<hosts::SignInRun> before;
  {
    std::lock_guard lock(mu_);
    auto& slot = sign_ins_[sign_in_key(a.target, a.tool)];
    before = std::exchange(slot, *started);
  }
  if (before) tasks_.start("sign-in stop", [before] { before->cancel(); });
  auto state = (*started)->state();
  logger().info("hosts", {{"signin", state.state}, {"provider", a.tool}});
  return Reply::json(200, accounts::to_json(state));
}

Result<Reply> Hosts::companion_host_sign_in_state(net::Request& r) {
  auto a = TRY(sign_in_body(r));
  accounts::text::wipe(a.code);
  auto run = sign_in_of(a.target, a.tool);
  return Reply::json(200, run ? accounts::to_json(run->state()) : none_state(a.tool));
}

Result<Reply> Hosts::companion_host_sign_in_code(net::Request& r) {
  auto a = TRY(sign_in_body(r));
  auto [code, ok] = accounts::clean_code(a.code);
  accounts::text::wipe(a.code);
  if (!ok) return reject(400, "bad_request", "Paste the code the sign-in page showed, on one line.");
  auto run = sign_in_of(a.target, a.tool);
  bool sent = run && run->paste(code);
  accounts::text::wipe(code);
  if (!sent) return reject(409, "not_waiting", "No sign-in is waiting for a code. Start again.");
  // The answer can already show what the code did, usually "verifying".
  std::ignore = run->wait_done(kCodeSettle);
  return Reply::json(200, accounts::to_json(run->state()));
}

Result<Reply> Hosts::companion_host_sign_in_cancel(net::Request& r) {
  auto a = TRY(sign_in_body(r));
  accounts::text::wipe(a.code);
  auto run = sign_in_of(a.target, a.tool);
  if (!run) return Reply::json(200, none_state(a.tool));
  run->cancel();
  logger().info("hosts", {{"signin", "stopped"}, {"provider", a.tool}});
  return Reply::json(200, accounts::to_json(run->state()));
}

}  // namespace tolvo::httpapi
