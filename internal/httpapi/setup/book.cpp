// Setup tickets and launcher files: the Mac's browser trades a one-use ticket for the local
// key, so the key never stands in an address, a command line or the browser's history.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/ip.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/setup/setup.hpp"
#include "lib/base/errno.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/json/json.hpp"

namespace tolvo::httpapi {

namespace fs = std::filesystem;

namespace {

bool canonical_port(std::string_view port) {
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || end != port.data() + port.size()) return false;
  return n >= 1 && n <= 65535 && std::to_string(n) == port;
}

Error sys_error(std::string_view what) { return errno_error(fmt::format("setup: {}", what), "", errno); }

}  // namespace

bool launcher_shape(std::string_view name) {
  static const RE2 shape("^setup-[0-9a-f]{32}\\.html$");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), shape);
}

std::string ticket_hash(std::string_view ticket) { return crypto::sha256_hex(ticket); }

std::string launcher_text(std::string_view url) {
  std::string out;
  out += "<!doctype html>\n";
  out += "<meta charset=\"utf-8\">\n";
  out += "<meta name=\"referrer\" content=\"no-referrer\">\n";
  out += "<title>Tolvo setup</title>\n";
  out += "<script>location.replace(" + json_quote(url) + ")</script>\n";
  out += "<noscript>This page opens Tolvo setup, and needs JavaScript. In Terminal, run: tolvo setup --no-open</noscript>\n";
  return out;
}

Result<std::string> launch_dir(const std::string& dir) {
  std::string folder = (fs::path(dir) / "launch").string();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error(fmt::format("setup: {}: {}", folder, ec.message())));
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return fail(sys_error(folder));
  if (!S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return fail("setup: the launcher folder is not a folder");
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return fail(sys_error(folder));
  return folder;
}

void sweep_launchers(const std::string& folder, std::chrono::system_clock::time_point now, bool all) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!launcher_shape(name)) continue;
    struct stat st{};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (all || now - modified > kLauncherLife) ::unlink(entry.path().c_str());
  }
}

// ---- the book ----

Result<std::string> SetupBook::ticket(Time now) {
  std::string ticket = crypto::base64_encode(crypto::random_bytes(24), crypto::B64::UrlRaw);
  std::lock_guard lock(mu_);
  std::erase_if(tickets_, [&](const auto& e) { return e.second <= now; });
  if (tickets_.size() >= kTicketsMost) return fail("setup: too many tickets");
  tickets_[ticket_hash(ticket)] = now + kTicketTtl;
  return ticket;
}

bool SetupBook::redeem(std::string_view ticket, Time now) {
  if (ticket.empty() || ticket.size() > kTicketLongest) return false;
  std::string hash = ticket_hash(ticket);
  std::lock_guard lock(mu_);
  auto it = tickets_.find(hash);
  bool live = it != tickets_.end() && now < it->second;
  if (it != tickets_.end()) tickets_.erase(it);
  if (auto l = launchers_.find(hash); l != launchers_.end()) {
    ::unlink(l->second.c_str());
    launchers_.erase(l);
  }
  return live;
}

void SetupBook::drop_launcher(const std::string& hash) {
  std::lock_guard lock(mu_);
  if (auto l = launchers_.find(hash); l != launchers_.end()) {
    ::unlink(l->second.c_str());
    launchers_.erase(l);
  }
}

void SetupBook::keep_launcher(const std::string& hash, const std::string& path) {
  std::lock_guard lock(mu_);
  launchers_[hash] = path;
}

void SetupBook::seen(Time now) {
  std::lock_guard lock(mu_);
  if (now > seen_) seen_ = now;
}

bool SetupBook::open_now(Time now) {
  std::lock_guard lock(mu_);
  if (now - seen_ < kSetupWatched || now - opened_ < kSetupReopen) return false;
  opened_ = now;
  return true;
}

// ---- the routes ----

Setup::Setup(Deps deps) : deps_(std::move(deps)), book_(deps_.guard) {}

Setup::~Setup() { stop(); }

void Setup::stop() {
  timers_.stop();
  book_.stop();
}

::tolvo::log::Logger& Setup::log() const { return deps_.log ? *deps_.log : *::tolvo::log::default_logger(); }

Time Setup::now() const { return deps_.guards ? deps_.guards->now() : std::chrono::system_clock::now(); }

Status Setup::guard(const net::Request& r) const {
  if (deps_.guards && deps_.guards->setup_passes(r)) return {};
  return reject(Reply::page_not_found());
}

Status Setup::owner_guard(const net::Request& r) const {
  if (deps_.guards && deps_.guards->owner_setup_passes(r)) return {};
  return reject(Reply::page_not_found());
}

void Setup::sweep_setup_launchers() {
  if (deps_.setup_dir.empty()) return;
  sweep_launchers((fs::path(deps_.setup_dir) / "launch").string(), std::chrono::system_clock::now(), true);
}

Result<std::string> Setup::setup_launcher(const std::string& port) {
  if (deps_.setup_dir.empty()) return fail("setup: no folder for a launcher");
  if (!canonical_port(port)) return fail(Error(fmt::format("setup: port {}", json_quote(port))));
  std::string folder = TRY(launch_dir(deps_.setup_dir));
  Time at = now();
  sweep_launchers(folder, std::chrono::system_clock::now(), false);
  std::string ticket = TRY(book_.ticket(at));
  std::string path = (fs::path(folder) / ("setup-" + crypto::hex_encode(crypto::random_bytes(16)) + ".html")).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error err = sys_error("launcher");
    book_.redeem(ticket, at);
    return fail(err);
  }
  std::string text = launcher_text("http://127.0.0.1:" + port + "/setup#t=" + ticket);
  bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  Error werr = wrote ? Error("") : sys_error("launcher");
  bool closed = ::close(fd) == 0;
  if (!wrote || !closed) {
    if (wrote) werr = sys_error("launcher");
    ::unlink(path.c_str());
    book_.redeem(ticket, at);
    return fail(werr);
  }
  std::string hash = ticket_hash(ticket);
  book_.keep_launcher(hash, path);
  timers_.after(kLauncherLife, [this, hash] { book_.drop_launcher(hash); });
  return path;
}

Result<bool> Setup::page_prompt(const Context&, const ::tolvo::pair::Ask& ask) {
  // Joins are decided in the companion or on an owner's phone; the page only shows the rest.
  if (ask.join) return fail(::tolvo::pair::ErrNoDialog);
  if (book_.open_now(now()) && deps_.open_setup) {
    if (auto path = setup_launcher(deps_.setup_port)) deps_.open_setup(*path);
  }
  return fail(::tolvo::pair::ErrNoDialog);
}

Result<Reply> Setup::setup_ticket(net::Request& r) {
  TRY_STATUS(guard(r));
  auto t = book_.ticket(now());
  if (!t) return reject(429, "busy", "Too many setup pages were opened at once. Try again in a minute.");
  return Reply::json(200, nlohmann::json{{"ticket", *t}}).with("Cache-Control", "no-store");
}

Result<Reply> Setup::setup_launcher_route(net::Request& r) {
  TRY_STATUS(guard(r));
  std::string host, port;
  if (!split_host_port(r.host, host, port)) port = deps_.setup_port;
  auto path = setup_launcher(port);
  if (!path) {
    return reject(503, "launcher",
                  "The bridge could not make the setup page's launcher. Run tolvo setup --no-open and paste the "
                  "address it prints.");
  }
  return Reply::json(200, nlohmann::json{{"launcher", *path}});
}

Result<Reply> Setup::setup_redeem(net::Request& r) {
  if (!from_this_mac(r) || !own_origin(r)) return reject(Reply::page_not_found());
  auto body = read_object(r, {.max = kRedeemBody, .first = true, .null = true});
  std::string ticket;
  bool live = body && json::text_member(*body, "ticket", ticket) && book_.redeem(ticket, now());
  std::string key = deps_.guards ? deps_.guards->local_key : "";
  if (!live || key.empty()) {
    return reject(403, "ticket", "This page's ticket has been used or is too old. Open the page again with tolvo setup.");
  }
  return Reply::json(200, nlohmann::json{{"key", key}}).with("Cache-Control", "no-store");
}

}  // namespace tolvo::httpapi
