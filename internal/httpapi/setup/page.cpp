// The setup page: the embedded document with a fresh script nonce, the local address that
// turns the local key into a page address with a ticket, and the page's state poll.
#include <re2/re2.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "internal/downloads/downloads.hpp"
#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/phones/phones.hpp"
#include "internal/httpapi/reply.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/setup/setup.hpp"
#include "internal/pair/desk.hpp"
#include "internal/httpapi/setup/html.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/json/json.hpp"
#include "lib/net/client.hpp"

namespace tolvo::httpapi {

namespace {

const RE2 kPlainPath("^[A-Za-z0-9_./~+-]+$");
const RE2 kVersionShape("^[0-9]+(\\.[0-9]+){0,3}$");

std::string single_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

Result<std::string> fetch_latest(const Context& ctx) {
  net::ClientRequest req;
  req.url = downloads::url({"install/latest.json"});
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kLatestWait);
  req.max_body_bytes = 65536;
  auto res = TRY(net::fetch(ctx, req));
  if (res.status != 200) return fail("setup: release record answered " + std::to_string(res.status));
  auto j = nlohmann::json::parse(res.body, nullptr, false);
  if (!j.is_object()) return fail("setup: release record is not an object");
  std::string v;
  if (!json::text_member(j, "version", v)) return fail("setup: release record has no version");
  return v;
}

}  // namespace

bool version_shape(std::string_view v) {
  return RE2::FullMatch(re2::StringPiece(v.data(), v.size()), kVersionShape);
}

std::string terminal_path(const std::string& path, const std::string& home) {
  if (!home.empty() && path.starts_with(home + "/")) {
    std::string rest = path.substr(home.size() + 1);
    if (RE2::FullMatch(rest, kPlainPath)) return "~/" + rest;
    return "\"$HOME\"/" + single_quoted(rest);
  }
  if (RE2::FullMatch(path, kPlainPath)) return path;
  return single_quoted(path);
}

std::string self_command_of(const std::string& exe, const std::string& home) {
  if (exe.empty()) return "";
  std::error_code ec;
  std::string path = exe;
  if (auto resolved = std::filesystem::canonical(exe, ec); !ec) path = resolved.string();
  // Inside the companion's bundle, or its installed folder on Linux
  // (<prefix>/lib/tolvo-companion), the app runs the bridge: no command lines to show.
  if (path.find(".app/Contents/") != std::string::npos) return "";
  if (std::filesystem::path(path).parent_path().filename() == "tolvo-companion") return "";
  return terminal_path(path, home);
}

std::string self_command(const std::string& home) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return self_command_of(std::string(buf, static_cast<size_t>(n)), home);
}

nlohmann::ordered_json setup_commands(const std::string& self) {
  nlohmann::ordered_json c;
  c["install"] = downloads::install_command();
  c["uninstall"] = downloads::uninstall_command();
  if (!self.empty()) {
    c["stop"] = self + " down";
    c["start"] = self + " up";
    c["setup"] = self + " setup";
    c["status"] = self + " status";
  }
  return c;
}

std::string SetupBook::latest(Time now, const Context& base, const Fetch& fetch) {
  std::lock_guard lock(mu_);
  if (!stopped_ && !checking_ && (latest_at_ == Time{} || now - latest_at_ > kLatestTtl)) {
    checking_ = true;
    Fetch f = fetch ? fetch : Fetch(fetch_latest);
    // The end of the fetch on the caller's clock: its start plus the time the fetch took.
    fetches_.start("setup latest", [this, f, base, now, began = std::chrono::steady_clock::now()] {
      Context ctx = base.with_timeout(kLatestWait);
      auto got = f(ctx);
      std::lock_guard lock(mu_);
      checking_ = false;
      latest_at_ = now + std::chrono::duration_cast<Time::duration>(std::chrono::steady_clock::now() - began);
      if (got && version_shape(*got)) latest_ = *got;
    });
  }
  return latest_;
}

void SetupBook::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  fetches_.join();
}

Result<Reply> Setup::setup_page(net::Request& r) {
  if (!from_this_mac(r)) return reject(Reply::page_not_found());
  std::string nonce = crypto::base64_encode(crypto::random_bytes(18), crypto::B64::UrlRaw);
  std::string page(kSetupHtml);
  for (size_t at = page.find("{{nonce}}"); at != std::string::npos; at = page.find("{{nonce}}", at + nonce.size())) {
    page.replace(at, 9, nonce);
  }
  return Reply::bytes(200, "text/html; charset=utf-8", std::move(page))
      .with("Cache-Control", "no-store")
      .with("Referrer-Policy", "no-referrer")
      .with("X-Frame-Options", "DENY")
      .with("X-Content-Type-Options", "nosniff")
      .with("Content-Security-Policy", "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" +
                                           nonce +
                                           "'; img-src 'self' blob: data:; connect-src 'self'; frame-ancestors "
                                           "'none'; base-uri 'none'; form-action 'none'");
}

Result<Reply> Setup::local_redirect(net::Request& r) {
  if (!deps_.guards || !deps_.guards->page_passes(r) || !from_this_mac(r)) return reject(Reply::page_not_found());
  auto t = book_.ticket(now());
  if (!t) return Reply::bytes(429, "text/plain; charset=utf-8", "Too many setup pages were opened at once.\n");
  return Reply::empty(303)
      .with("Referrer-Policy", "no-referrer")
      .with("Cache-Control", "no-store")
      .with("Location", "/setup#t=" + *t);
}

nlohmann::ordered_json waiting_of(const std::optional<pair::Desk::Waiting>& request, const std::string& from,
                                  pair::Keeper* keeper) {
  if (!request) return nullptr;
  nlohmann::ordered_json w = nlohmann::ordered_json::object();
  w["code"] = request->code;
  w["name"] = request->name;
  w["from"] = from;
  if (keeper && keeper->device_store().owner_again(request->install)) w["again"] = kOwnerAgain;
  return w;
}

Result<Reply> Setup::setup_state(net::Request& r) {
  TRY_STATUS(guard(r));
  Time at = now();
  book_.seen(at);
  nlohmann::ordered_json body;
  body["version"] = deps_.version;
  body["latest"] = book_.latest(at, deps_.base, deps_.fetch_latest);
  body["standalone"] = deps_.standalone;
  nlohmann::ordered_json waiting = nullptr;
  if (deps_.phones) {
    auto desk = deps_.phones->desk();
    waiting = waiting_of(desk->pending(), desk->pending_from(), deps_.keeper.get());
  }
  body["waiting"] = std::move(waiting);
  body["invite"] = deps_.keeper && deps_.keeper->invite_store().newest_link().has_value();
  body["lan"] = deps_.lan;
  body["screen"] = deps_.has_screen;
  body["commands"] = setup_commands(deps_.self.empty() ? self_command(deps_.home) : deps_.self);
  return Reply::json(200, body).with("Cache-Control", "no-store");
}

}  // namespace tolvo::httpapi
