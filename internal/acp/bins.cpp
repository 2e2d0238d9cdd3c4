#include "internal/acp/bins.hpp"

#include <stdlib.h>  // mkdtemp

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/acp/npm.hpp"
#include "internal/diag/diag.hpp"
#include "lib/base/errno.hpp"
#include "lib/base/strings.hpp"
#include "lib/files/files.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::acp {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = ".tolvo-ready";
constexpr std::string_view kChecked = "checked.json";
constexpr std::string_view kInstallPrefix = ".install-";

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The names in dir, sorted; none when it cannot be listed.
std::vector<fs::directory_entry> entries(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return out;
}

// A marker: an object whose package, version and script are texts.
std::optional<BinCopy> read_marker(const fs::path& file) {
  auto text = files::read(file);
  if (!text) return std::nullopt;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  BinCopy c;
  for (auto [key, field] : {std::pair{"package", &c.package}, {"version", &c.version}, {"script", &c.script}}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return c;
}

// The first 80 characters of an answer, for a failure text.
std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    char32_t cp;
    size_t len = str::decode_utf8(s, i, cp);
    i += len == 0 ? 1 : len;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

std::vector<BinCopy> read_copies(const fs::path& dir) {
  std::vector<BinCopy> out;
  for (const auto& e : entries(dir)) {
    std::string name = e.path().filename().string();
    std::error_code ec;
    if (name.starts_with('.') || !e.is_directory(ec) || e.is_symlink(ec)) continue;
    auto marker = read_marker(e.path() / kMarker);
    if (!marker || !valid_package(marker->package) || !valid_version(marker->version) ||
        name != copy_name(marker->package, marker->version) || !local_path(marker->script) ||
        !present(e.path() / marker->script))
      continue;
    marker->script = (e.path() / marker->script).lexically_normal().string();
    marker->root = e.path().string();
    out.push_back(std::move(*marker));
  }
  return out;
}

Bins::Bins(fs::path dir) : dir_(std::move(dir)), ctx_(Context::background().child()) {
  look = [](const std::string& program) -> Result<std::string> {
    auto p = proc::look_path(program);
    if (!p) return failf("acp: {} is not on the search path", program);
    return p->string();
  };
  npm = [this](const Context& ctx, const fs::path& dir, const std::vector<std::string>& args) {
    return run_npm(ctx, dir, args, environ);
  };
  clock = [] { return std::chrono::system_clock::now(); };
  npx_cache = [] { return std::string(); };
  load();
}

Bins::~Bins() {
  ctx_.cancel();
  wait();
}

void Bins::wait() { tasks_.join(); }

std::shared_ptr<log::Logger> Bins::logger() { return log ? log : log::default_logger(); }

void Bins::load() {
  for (const auto& e : entries(dir_)) {
    if (!e.path().filename().string().starts_with(kInstallPrefix)) continue;
    std::error_code ec;
    fs::remove_all(e.path(), ec);
  }
  for (auto& c : read_copies(dir_)) {
    auto it = have_.find(c.package);
    if (it != have_.end() && compare_versions(c.version, it->second.version) <= 0) continue;
    have_[c.package] = std::move(c);
  }
  auto text = files::read(dir_ / kChecked);
  if (!text) return;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return;
  std::map<std::string, timefmt::Time> checked;
  for (const auto& [package, value] : doc.items()) {
    if (!value.is_string()) return;
    auto t = timefmt::parse_rfc3339_or_unset(value.get<std::string>());
    if (!t) return;
    checked[package] = *t;
  }
  checked_ = std::move(checked);
}

Bins::Resolved Bins::resolve(const std::vector<std::string>& command, const std::vector<std::string>& env) {
  auto npx = npx_package(command);
  if (!npx) return {command, env, ""};
  std::optional<BinCopy> run;
  std::string how, node;
  {
    std::lock_guard lock(mu_);
    auto it = have_.find(npx->package);
    if (it != have_.end() && !present(it->second.script)) {
      have_.erase(it);
      it = have_.end();
    }
    if (it != have_.end()) {
      run = it->second;
      how = "bin";
      kick_locked(npx->package, true);
    } else {
      run = in_npx_cache_locked(npx->package);
      how = "npx-cache";
      kick_locked(npx->package, false);
    }
    if (run) node = node_locked();
  }
  if (!run || node.empty()) return {command, env, "npx"};
  Resolved r{{node, run->script}, env, how};
  r.command.insert(r.command.end(), npx->args.begin(), npx->args.end());
  std::string path = "PATH=" + (fs::path(run->root) / "node_modules" / ".bin").string();
  if (!search_path.empty()) path += ":" + search_path;
  r.env.push_back(std::move(path));
  return r;
}

void Bins::warm(const std::vector<std::vector<std::string>>& commands) {
  for (const auto& command : commands) {
    auto npx = npx_package(command);
    if (!npx) continue;
    std::lock_guard lock(mu_);
    bool installed = have_.contains(npx->package);
    bool cached = in_npx_cache_locked(npx->package).has_value();
    if (installed || cached) kick_locked(npx->package, installed);
  }
}

void Bins::kick_locked(const std::string& package, bool installed) {
  auto t = clock();
  if (busy_.contains(package)) return;
  if (auto it = tried_.find(package); it != tried_.end() && t - it->second < kBinsRetryAfter) return;
  if (auto it = checked_.find(package); installed && it != checked_.end() && t - it->second < kBinsCheckEvery)
    return;
  busy_.insert(package);
  tried_[package] = t;
  // Finished checks are joined as new ones start, under mu_: a finished one no longer needs it.
  tasks_.start("acp bins check", [this, package] {
    diag::guard([&] { update(package); });
    std::lock_guard lock(mu_);
    busy_.erase(package);
  });
}

std::optional<BinCopy> Bins::in_npx_cache_locked(const std::string& package) {
  auto t = clock();
  if (auto s = scanned_.find(package); s != scanned_.end() && t - s->second < kBinsCacheRescan) {
    auto c = cached_.find(package);
    if (c == cached_.end()) return std::nullopt;
    if (!present(c->second.script)) {
      cached_.erase(c);
      return std::nullopt;
    }
    return c->second;
  }
  scanned_[package] = t;
  cached_.erase(package);
  std::string cache = npx_cache();
  if (cache.empty()) return std::nullopt;
  std::optional<BinCopy> best;
  for (const auto& e : entries(fs::path(cache) / "_npx")) {
    auto c = read_copy(e.path(), package);
    if (c && (!best || compare_versions(c->version, best->version) > 0)) best = std::move(*c);
  }
  if (best) cached_[package] = *best;
  return best;
}

std::string Bins::node_locked() {
  if (!node_.empty() && present(node_)) return node_;
  node_.clear();
  std::error_code ec;
  if (auto p = look("node")) {
    auto abs = fs::absolute(*p, ec);
    if (!ec) return node_ = abs.string();
  }
  auto npx = look("npx");
  if (!npx) return "";
  std::vector<fs::path> candidates{fs::path(*npx).parent_path() / "node"};
  auto real = fs::canonical(*npx, ec);
  if (!ec) {
    fs::path bin = real.parent_path();
    candidates.push_back(bin / "node");
    // npx inside a global npm install: <prefix>/lib/node_modules/npm/bin, node in <prefix>/bin.
    if (bin.filename() == "bin" && bin.parent_path().filename() == "npm")
      candidates.push_back(bin.parent_path().parent_path().parent_path().parent_path() / "bin" / "node");
  }
  for (const auto& c : candidates) {
    if (present(c)) return node_ = c.string();
  }
  return "";
}

void Bins::update(const std::string& package) {
  wait_quiet();
  if (ctx_.done()) return;
  std::optional<Error> failure;
  std::string latest;
  // npm runs in the agents folder, which a first install has not made yet.
  std::ignore = files::make_dirs(dir_);
  auto out = npm(ctx_.with_timeout(kBinsViewWait), dir_, {"view", package + "@latest", "version"});
  if (!out) {
    failure = out.error();
  } else {
    std::string_view v = str::trim(*out);
    while (v.starts_with('"')) v.remove_prefix(1);
    while (v.ends_with('"')) v.remove_suffix(1);
    latest = std::string(v);
    if (!valid_version(latest)) failure = Error("npm gave no version: " + str::quote(first_chars(latest, 80)));
  }
  // A check cut short by the Bins going away is no news.
  if (ctx_.done()) return;
  if (failure) {
    logger()->info("agents", {{"result", "not checked"}, {"package", package}, {"err", *failure}});
    return;
  }
  std::string was;
  {
    std::lock_guard lock(mu_);
    if (auto it = have_.find(package); it != have_.end()) was = it->second.version;
  }
  // Texts, not order: the copy follows npm's "latest" down as well as up.
  if (was == latest) {
    note_checked(package);
    return;
  }
  wait_quiet();
  if (ctx_.done()) return;
  auto start = clock();
  auto installed = install(package, latest);
  if (ctx_.done()) return;
  if (!installed) {
    logger()->info("agents", {{"result", "not installed"}, {"package", package}, {"version", latest},
                             {"err", installed.error()}});
    return;
  }
  note_checked(package);
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock() - start).count();
  logger()->info("agents", {{"result", "installed"}, {"package", package}, {"version", latest}, {"was", was},
                           {"ms", ms}});
}

void Bins::wait_quiet() {
  if (!quiet) return;
  // The wall clock, not the replaceable one: this bounds a real wait.
  auto deadline = std::chrono::steady_clock::now() + kBinsQuietWait;
  while (!quiet() && std::chrono::steady_clock::now() < deadline) {
    if (ctx_.wait_for(1s)) return;
  }
}

Status Bins::install(const std::string& package, const std::string& version) {
  TRY_STATUS(files::make_dirs(dir_));
  std::string tmpl = (dir_ / (std::string(kInstallPrefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(errno_error("acp: install", "", errno));
  struct Sweep {
    fs::path path;
    ~Sweep() {
      std::error_code ec;
      if (!path.empty()) fs::remove_all(path, ec);
    }
  } sweep{tmpl};
  const fs::path tmp = sweep.path;
  std::ignore = TRY(npm(ctx_.with_timeout(kBinsInstallWait), tmp,
                        {"install", "--prefix", tmp.string(), "--ignore-scripts", "--no-audit", "--no-fund",
                         "--loglevel=error", package + "@" + version}));
  BinCopy got = TRY(read_copy(tmp, package));
  if (got.version != version) return failf("npm installed {}, not {}", got.version, version);
  fs::path copy = dir_ / copy_name(package, version);
  std::error_code ec;
  fs::remove_all(copy, ec);
  if (ec) return failf("acp: install: {}", ec.message());
  fs::rename(tmp, copy, ec);
  if (ec) return failf("acp: install: {}", ec.message());
  sweep.path.clear();
  fs::path rel = fs::path(got.script).lexically_relative(tmp);
  if (rel.empty() || !local_path(rel.string())) return failf("acp: install: {} lies outside the copy", got.script);
  nlohmann::ordered_json marker = {{"package", package}, {"version", version}, {"script", rel.string()}};
  TRY_STATUS(files::write_atomic(copy / kMarker, marker.dump(), fs::perms(0600)));
  {
    std::lock_guard lock(mu_);
    have_[package] = BinCopy{package, version, (copy / rel).lexically_normal().string(), copy.string()};
  }
  prune(package, version);
  return {};
}

void Bins::prune(const std::string& package, const std::string& current) {
  std::vector<std::string> others;
  for (const auto& c : read_copies(dir_)) {
    if (c.package == package && c.version != current) others.push_back(c.version);
  }
  std::stable_sort(others.begin(), others.end(),
                   [](const auto& a, const auto& b) { return compare_versions(a, b) > 0; });
  for (size_t i = 0; i < others.size(); ++i) {
    // The newest older copy stays for threads that still run it.
    if (i == 0 && compare_versions(others[i], current) < 0) continue;
    std::error_code ec;
    fs::remove_all(dir_ / copy_name(package, others[i]), ec);
  }
}

void Bins::note_checked(const std::string& package) {
  std::lock_guard write(write_mu_);
  nlohmann::json doc = nlohmann::json::object();
  {
    std::lock_guard lock(mu_);
    checked_[package] = clock();
    for (const auto& [name, t] : checked_) doc[name] = timefmt::rfc3339_or_unset(t);
  }
  std::ignore = files::make_dirs(dir_);
  std::ignore = files::write_atomic(dir_ / kChecked, doc.dump(), fs::perms(0600));
}

}  // namespace tolvo::acp
