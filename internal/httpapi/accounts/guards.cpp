// The doors' guards, the lookups, the thread spend guard and the computer's probes.
#include "internal/acp/spec.hpp"
#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/accounts/accounts.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/reply.hpp"
#include "internal/httpapi/request.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::httpapi {

Accounts::Accounts(Deps deps) : deps_(std::move(deps)) {}

timefmt::Time Accounts::now() const { return deps_.clock ? deps_.clock() : std::chrono::system_clock::now(); }

log::Logger& Accounts::logger() const { return deps_.log ? *deps_.log : *log::default_logger(); }

bool Accounts::accounts_allowed(net::ResponseWriter& w, const net::Request& r) const {
  auto who = caller(r);
  // Before the role: a computer without accounts says so to everyone alike.
  if (!deps_.store) {
    write_err(w, r, 503, "no_accounts", "This computer keeps no accounts.");
    return false;
  }
  if (who && who->role == "owner") return true;
  write_err(w, r, 403, "owner_only", "Only this Mac's owner can use its accounts.");
  return false;
}

std::optional<accounts::Account> Accounts::account_for(net::ResponseWriter& w, const net::Request& r,
                                                       std::string_view id) const {
  if (!accounts_allowed(w, r)) return std::nullopt;
  auto a = deps_.store->get(std::string(str::trim(id)));
  if (!a) write_err(w, r, 400, "bad_request", "There is no such account on this computer.");
  return a;
}

bool Accounts::local_door(net::ResponseWriter& w, const net::Request& r) const {
  return httpapi::local_door(w, r, deps_.local_key ? deps_.local_key() : std::string());
}

Status Accounts::accounts_here(const net::Request& r) const {
  if (!httpapi::local_door_passes(r, deps_.local_key ? deps_.local_key() : std::string())) {
    return reject(Reply::page_not_found());
  }
  if (!deps_.store) return reject(503, "no_accounts", "This computer keeps no accounts.");
  return {};
}

bool Accounts::accounts_local(net::ResponseWriter& w, const net::Request& r) const {
  Status ok = accounts_here(r);
  if (!ok) write_failure(w, r, ok.error());
  return ok.has_value();
}

namespace {

bool account_id(std::string_view id) {
  return id.size() == 8 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::optional<accounts::Account> Accounts::companion_account(net::ResponseWriter& w, const net::Request& r) const {
  if (!accounts_local(w, r)) return std::nullopt;
  std::string id = r.path_value("aid");
  std::optional<accounts::Account> a;
  if (account_id(id)) a = deps_.store->get(id);
  if (!a) write_err(w, r, 404, "not_found", "There is no such account.");
  return a;
}

bool Accounts::installed(const std::string& tool) const {
  auto spec = acp::find(tool);
  if (!spec || spec->command.empty() || !deps_.look) return false;
  return deps_.look(spec->command[0]).has_value();
}

accounts::Checks Accounts::account_checks_now() const {
  accounts::Checks c = deps_.checks.value_or(accounts::Checks{});
  if (!c.installed) c.installed = [this](const std::string& tool) { return installed(tool); };
  return c;
}

}  // namespace tolvo::httpapi
