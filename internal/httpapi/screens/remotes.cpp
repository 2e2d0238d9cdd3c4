// The owner's saved remote desktops: the phone's list and one desktop's stream, input and
// control behind the owner's gate; the companion's list, test, add and remove.
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/screens/screens.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::httpapi {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr size_t kRemoteBody = 8192;
constexpr auto kTestMost = 20min;

nlohmann::ordered_json phone_row(const remote::Desktop& d) {
  return {{"id", d.id}, {"name", d.name}, {"protocol", d.protocol}, {"host", d.host}, {"port", d.port}};
}

nlohmann::ordered_json companion_row(const remote::Desktop& d) {
  auto row = phone_row(d);
  row["user"] = d.user;
  row["secret"] = d.secret;
  row["fingerprint"] = d.fingerprint;
  row["added"] = d.added;
  return row;
}

struct RemoteBody {
  std::string id;
  remote::Desktop desk;
  std::string password;
};

// Unknown keys are passed over; a known key of the wrong type is a bad body.
std::optional<RemoteBody> read_remote_body(net::Request& r) {
  auto raw = read_capped(r, kRemoteBody);
  if (!raw) return std::nullopt;
  json j = json::parse(*raw, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  RemoteBody b;
  auto text = [&](const char* k, std::string& into) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  std::string name, host, user, domain, fingerprint;
  bool ok = text("id", b.id) && text("name", name) && text("protocol", b.desk.protocol) && text("host", host) &&
            text("user", user) && text("domain", domain) && text("password", b.password) &&
            text("fingerprint", fingerprint);
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer() || it->get<int64_t>() < INT32_MIN || it->get<int64_t>() > INT32_MAX) return std::nullopt;
    b.desk.port = static_cast<int>(it->get<int64_t>());
  }
  if (!ok) return std::nullopt;
  b.desk.name = str::trim(name);
  b.desk.host = str::trim(host);
  b.desk.user = str::trim(user);
  b.desk.domain = str::trim(domain);
  b.desk.fingerprint = str::lower(str::trim(fingerprint));
  return b;
}

}  // namespace

std::optional<Screens::RemoteDesk> Screens::remote_desktop(net::ResponseWriter& w, net::Request& r) {
  auto c = who(r);
  if (!c) {
    refuse(w, r);
    return std::nullopt;
  }
  if (!deps_.remotes) {
    write_err(w, r, 503, "no_remotes", "This Mac's companion cannot reach remote desktops.");
    return std::nullopt;
  }
  if (c->role != "owner") {
    write_err(w, r, 403, "owner_only", "Only this Mac's owner can open its remote desktops.");
    return std::nullopt;
  }
  if (!via_channel(r)) {
    write_err(w, r, 403, "channel_required", "The desktop opens only over the end-to-end link.");
    return std::nullopt;
  }
  auto d = deps_.remotes->desktop(r.path_value("id"));
  if (!d) {
    write_err(w, r, 404, "not_found", "This Mac has no such remote desktop.");
    return std::nullopt;
  }
  return RemoteDesk{d->first, *c};
}

bool Screens::remote_local(net::ResponseWriter& w, net::Request& r) {
  if (!deps_.guards) {
    not_found(w);
    return false;
  }
  if (!deps_.guards->local_guard(w, r)) return false;
  if (!deps_.remotes || !deps_.remote_store) {
    write_err(w, r, 503, "no_remotes", "This companion cannot reach remote desktops.");
    return false;
  }
  return true;
}

void Screens::remotes_get(net::ResponseWriter& w, net::Request& r) {
  auto c = who(r);
  if (!c) return refuse(w, r);
  auto rows = nlohmann::ordered_json::array();
  if (deps_.remotes && deps_.remote_store && c->role == "owner") {
    for (const auto& d : deps_.remote_store->list()) rows.push_back(phone_row(d));
  }
  write_json(w, 200, nlohmann::ordered_json{{"remotes", std::move(rows)}});
}

void Screens::remote_stream(net::ResponseWriter& w, net::Request& r) {
  if (auto d = remote_desktop(w, r)) stream_desktop(w, r, *d->desk, d->who, "");
}
void Screens::remote_input(net::ResponseWriter& w, net::Request& r) {
  if (auto d = remote_desktop(w, r)) input_desktop(w, r, *d->desk, d->who, true);
}
void Screens::remote_claim(net::ResponseWriter& w, net::Request& r) {
  if (auto d = remote_desktop(w, r)) claim_desktop(w, r, *d->desk, d->who);
}
void Screens::remote_input_stream(net::ResponseWriter& w, net::Request& r) {
  if (auto d = remote_desktop(w, r)) input_stream(w, r, *d->desk, d->who, true);
}
void Screens::remote_lag(net::ResponseWriter& w, net::Request& r) {
  if (auto d = remote_desktop(w, r)) lag_desktop(w, r, *d->desk, d->who);
}

void Screens::companion_remotes(net::ResponseWriter& w, net::Request& r) {
  if (!remote_local(w, r)) return;
  auto rows = nlohmann::ordered_json::array();
  for (const auto& d : deps_.remote_store->list()) rows.push_back(companion_row(d));
  write_json(w, 200, nlohmann::ordered_json{{"remotes", std::move(rows)}});
}

void Screens::companion_remote_test(net::ResponseWriter& w, net::Request& r) {
  if (!remote_local(w, r)) return;
  auto b = read_remote_body(r);
  if (!b) return write_err(w, r, 400, "bad_request", "bad body");
  auto result = deps_.remotes->test(r.ctx.with_timeout(kTestMost), b->desk, b->password);
  w.header().set("Content-Type", "application/json");
  w.write_header(200);
  std::ignore = w.write(result.json() + "\n");
}

void Screens::companion_remote_add(net::ResponseWriter& w, net::Request& r) {
  if (!remote_local(w, r)) return;
  auto b = read_remote_body(r);
  if (!b) return write_err(w, r, 400, "bad_request", "bad body");
  auto saved = deps_.remote_store->add(b->desk, b->password);
  if (!saved) {
    std::string text = saved.error().message();
    if (text.starts_with("remote: ")) text.erase(0, 8);
    return write_err(w, r, 400, "bad_request", text);
  }
  logger()->info("remote", {{"added", saved->name}, {"protocol", saved->protocol}});
  write_json(w, 200, nlohmann::ordered_json{{"ok", true}, {"remote", phone_row(*saved)}});
}

void Screens::companion_remote_remove(net::ResponseWriter& w, net::Request& r) {
  if (!remote_local(w, r)) return;
  auto b = read_remote_body(r);
  if (!b) return write_err(w, r, 400, "bad_request", "bad body");
  // Its streams end whether or not it is saved.
  deps_.remotes->forget(b->id);
  if (auto st = deps_.remote_store->remove(b->id); !st) {
    if (st.error().is(remote::ErrNotFound)) return write_err(w, r, 404, "not_found", "No such remote desktop.");
    return write_err(w, r, 500, "remote", "It could not be removed.");
  }
  w.write_header(204);
}

}  // namespace tolvo::httpapi
