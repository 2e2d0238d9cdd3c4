// This computer's own screen: its gate, what a phone is told about it, the companion's switch
// and status block, the helper's cached "info", and the files that move to and from it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/fdpath/fdpath.hpp"
#include "internal/folders/folders.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/screens/screens.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/time.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/safe_name.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::httpapi {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kInfoTTL = 5s;
constexpr auto kInfoRun = 5s;
constexpr auto kStatusWait = 1500ms;
constexpr size_t kSwitchBody = 64;
constexpr size_t kListMost = 200;

const Refusal kNotInHome{404, "not_found", "That file is not in this Mac's home folder."};
const Refusal kNoHome{500, "files", "no home folder"};

}  // namespace

Screens::Screens(Deps deps) : deps_(std::move(deps)) {
  saver_.slots = deps_.slots;
  saver_.places = deps_.places;
  saver_.log = deps_.log;
}

std::shared_ptr<log::Logger> Screens::logger() const { return deps_.log ? deps_.log : log::default_logger(); }

std::optional<pair::Identity> Screens::who(const net::Request& r) const {
  if (auto c = caller(r)) return c;
  if (deps_.guards) return deps_.guards->who(r);
  return std::nullopt;
}

bool Screens::via_channel(const net::Request& r) const { return deps_.guards && deps_.guards->via_channel(r); }

std::optional<pair::Identity> Screens::mac_screen(net::ResponseWriter& w, net::Request& r) {
  auto c = who(r);
  if (!c) {
    refuse(w, r);
    return std::nullopt;
  }
  if (!deps_.screen) {
    write_err(w, r, 503, "no_screen", "This Mac's companion cannot share its screen.");
    return std::nullopt;
  }
  if (!screen_is_on()) {
    write_err(w, r, 403, "screen_off", "Turn on Remote desktop in Tolvo Companion on this Mac first.");
    return std::nullopt;
  }
  if (c->role != "owner") {
    write_err(w, r, 403, "owner_only", "Only this Mac's owner can see its screen.");
    return std::nullopt;
  }
  if (!via_channel(r)) {
    write_err(w, r, 403, "channel_required", "The desktop opens only over the end-to-end link.");
    return std::nullopt;
  }
  return c;
}

std::optional<Screens::Info> Screens::read_screen_info(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (info_ && std::chrono::steady_clock::now() - info_at_ < kInfoTTL) return info_;
  }
  if (deps_.screen_helper.empty()) return std::nullopt;
  proc::Spec spec;
  spec.argv = {deps_.screen_helper, "info"};
  spec.err = proc::Stdio::Null;
  auto out = proc::run(ctx.with_timeout(kInfoRun), spec);
  if (!out || !out->exit.ok()) return std::nullopt;
  json j = json::parse(out->out, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Info info;
  auto flag = [&](const char* k, bool& into) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    into = it->get<bool>();
    return true;
  };
  if (!flag("screen", info.screen) || !flag("input", info.input)) return std::nullopt;
  if (auto it = j.find("displays"); it != j.end() && !it->is_null()) {
    if (!it->is_array() || !std::all_of(it->begin(), it->end(), [](const json& d) { return d.is_object(); })) {
      return std::nullopt;
    }
    info.displays = *it;
  }
  std::lock_guard lock(mu_);
  info_ = info;
  info_at_ = std::chrono::steady_clock::now();
  return info;
}

void Screens::forget_info() {
  std::lock_guard lock(mu_);
  info_.reset();
}

void Screens::screen_get(net::ResponseWriter& w, net::Request& r) {
  auto c = who(r);
  if (!c) return refuse(w, r);
  const bool available = deps_.screen != nullptr, on = screen_is_on(), owner = c->role == "owner";
  json out{{"available", available}, {"on", on}, {"owner", owner}};
  if (available && on && owner) {
    if (auto info = read_screen_info(r.ctx)) {
      out["permissions"] = {{"screen", info->screen}, {"input", info->input}};
      out["displays"] = info->displays;
    }
    auto st = deps_.screen->state();
    out["watching"] = st.watching;
    if (!st.control.empty()) out["control"] = st.control;
    out["mine"] = deps_.screen->controls(c->id);
  }
  write_json(w, 200, out);
}

json Screens::screen_status(const Context& ctx) {
  const bool on = screen_is_on();
  json out{{"available", deps_.screen != nullptr}, {"on", on}};
  if (!deps_.screen) return out;
  if (on) {
    if (auto info = read_screen_info(ctx.with_timeout(kStatusWait))) {
      out["permissions"] = {{"screen", info->screen}, {"input", info->input}};
    }
  }
  auto st = deps_.screen->state();
  out["watching"] = st.watching;
  if (!st.control.empty()) out["control"] = st.control;
  if (st.phone_first) out["phoneFirst"] = true;
  return out;
}

bool Screens::screen_watched() { return deps_.screen && !deps_.screen->state().watching.empty(); }

void Screens::screen_stream(net::ResponseWriter& w, net::Request& r) {
  if (auto c = mac_screen(w, r)) stream_desktop(w, r, *deps_.screen, *c, r.query("display"));
}
void Screens::screen_input(net::ResponseWriter& w, net::Request& r) {
  if (auto c = mac_screen(w, r)) input_desktop(w, r, *deps_.screen, *c, false);
}
void Screens::screen_claim(net::ResponseWriter& w, net::Request& r) {
  if (auto c = mac_screen(w, r)) claim_desktop(w, r, *deps_.screen, *c);
}
void Screens::screen_input_stream(net::ResponseWriter& w, net::Request& r) {
  if (auto c = mac_screen(w, r)) input_stream(w, r, *deps_.screen, *c, false);
}
void Screens::screen_lag(net::ResponseWriter& w, net::Request& r) {
  if (auto c = mac_screen(w, r)) lag_desktop(w, r, *deps_.screen, *c);
}

void Screens::companion_screen(net::ResponseWriter& w, net::Request& r) {
  if (!deps_.guards || !deps_.guards->local_guard(w, r)) {
    if (!deps_.guards) not_found(w);
    return;
  }
  auto raw = read_capped(r, kSwitchBody);
  json j = raw ? json::parse(*raw, nullptr, false) : json(json::value_t::discarded);
  if (!j.is_object() || (j.contains("on") && !j["on"].is_boolean() && !j["on"].is_null())) {
    return write_err(w, r, 400, "bad_request", "bad body");
  }
  const bool on = j.contains("on") && j["on"].is_boolean() && j["on"].get<bool>();
  if (!deps_.set_screen) return write_err(w, r, 503, "no_screen", "This companion cannot share its screen.");
  if (!deps_.set_screen(on)) return write_err(w, r, 500, "screen", "could not save the switch");
  if (!on && deps_.screen) deps_.screen->stop_all();
  forget_info();
  w.write_header(204);
}

void Screens::companion_screen_stop(net::ResponseWriter& w, net::Request& r) {
  if (!deps_.guards || !deps_.guards->local_guard(w, r)) {
    if (!deps_.guards) not_found(w);
    return;
  }
  if (deps_.screen) deps_.screen->stop_all();
  w.write_header(204);
}

// ---- files ----

void Screens::screen_upload(net::ResponseWriter& w, net::Request& r) {
  if (auto c = mac_screen(w, r)) put_upload(w, r, *c, "screen", saver_);
}

void Screens::screen_files(net::ResponseWriter& w, net::Request& r) {
  if (!mac_screen(w, r)) return;
  const std::string& home = deps_.places.home;
  if (home.empty()) return write_refusal(w, r, kNoHome);
  std::vector<std::string> dirs{home + "/Downloads", home + "/Desktop"};
  if (std::string dir = r.query("dir"); !str::trim(dir).empty()) {
    auto res = folders::resolve_folder(dir, home);
    if (res && !folders::uploadable(deps_.places, res->real) && !folders::same_path(res->real, dirs[0]) &&
        !folders::same_path(res->real, dirs[1])) {
      dirs.push_back(res->real);
    }
  }
  struct Entry {
    json row;
    struct timespec at;
  };
  std::vector<Entry> rows;
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with(".")) continue;
      struct stat st;
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      auto at = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
      rows.push_back({json{{"path", dir + "/" + name},
                           {"name", name},
                           {"size", static_cast<int64_t>(st.st_size)},
                           {"modified", timefmt::rfc3339_seconds(at)}},
                      st.st_mtim});
    }
  }
  std::sort(rows.begin(), rows.end(), [](const Entry& a, const Entry& b) {
    return a.at.tv_sec != b.at.tv_sec ? a.at.tv_sec > b.at.tv_sec : a.at.tv_nsec > b.at.tv_nsec;
  });
  json files = json::array();
  for (size_t i = 0; i < rows.size() && i < kListMost; ++i) files.push_back(std::move(rows[i].row));
  write_json(w, 200, nlohmann::ordered_json{{"files", std::move(files)}});
}

std::string opened_path(const fdpath::File& f) {
  if (auto p = fdpath::path(f)) return *p;
  std::error_code ec;
  auto real = std::filesystem::canonical(f.name(), ec);
  if (ec) return "";
  struct stat a, b;
  if (::fstat(f.fd(), &a) != 0 || ::stat(real.c_str(), &b) != 0) return "";
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return "";
  return real.string();
}

void send_file(net::ResponseWriter& w, const std::string& name, const std::string& bytes) {
  write_json(w, 200, json{{"data", crypto::base64_encode(bytes)}, {"name", name}, {"size", bytes.size()}});
}

void Screens::screen_file(net::ResponseWriter& w, net::Request& r) {
  auto c = mac_screen(w, r);
  if (!c) return;
  auto slot = deps_.slots ? deps_.slots->take() : std::nullopt;
  if (!slot) return write_refusal(w, r, transfer::kBusy);
  if (deps_.places.home.empty()) return write_refusal(w, r, kNoHome);
  std::error_code ec;
  std::string home_real = std::filesystem::canonical(deps_.places.home, ec).string();
  if (ec) home_real = deps_.places.home;
  std::string raw = r.query("path");
  std::string path;
  if (!raw.empty() && raw.front() == '/') {
    path = std::filesystem::canonical(folders::clean(raw), ec).string();
    if (ec) path.clear();
  }
  if (path.empty() || !path.starts_with(home_real + "/")) return write_refusal(w, r, kNotInHome);
  const bool channel = via_channel(r);
  folders::Places places = deps_.places;
  places.home = home_real;
  if (auto no = folders::downloadable(places, path, channel)) return write_refusal(w, r, *no);
  // No link at the end and no wait on a pipe: the check above may have raced a swap.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return write_refusal(w, r, kNotInHome);
  fdpath::File f(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return write_refusal(w, r, kNotInHome);
  if (st.st_nlink != 1) {
    return write_err(w, r, 403, "linked", "That file has another name on this Mac, so it does not come to the phone.");
  }
  if (static_cast<uint64_t>(st.st_size) > transfer::kFileMost) {
    return write_err(w, r, 413, "too_large", "Files up to 25 MB come to the phone.");
  }
  std::string now = opened_path(f);
  if (auto no = folders::downloadable(places, now, channel)) return write_refusal(w, r, *no);
  std::string bytes;
  bool read_ok = true;
  char buf[65536];
  while (bytes.size() <= transfer::kFileMost) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, transfer::kFileMost + 1 - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) continue;
    if (n < 0) {
      read_ok = false;
      break;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  if (!read_ok || bytes.size() > transfer::kFileMost) {
    return write_err(w, r, 500, "files", "The file could not be read.");
  }
  std::string base = std::filesystem::path(path).filename().string();
  logger()->info("screen", {{"download", base}, {"bytes", static_cast<unsigned long>(bytes.size())}, {"device", c->name}});
  send_file(w, files::safe_name(base), bytes);
}

}  // namespace tolvo::httpapi
