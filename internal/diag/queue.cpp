// The consented report queue: report files in the diagnostics folder, named after their
// signature, and the owner's answer in "consent.json". Nothing leaves without consent.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "internal/diag/internal.hpp"
#include "lib/base/strings.hpp"
#include "lib/files/files.hpp"

namespace tolvo::diag {

using nlohmann::json;

namespace {

constexpr int64_t kCountCeiling = 1000000;

bool valid_id(std::string_view id) { return id.size() == 16 && str::is_lower_hex(id); }
bool valid_signature(std::string_view s) { return s.size() == 64 && str::is_lower_hex(s); }

// Reads a report file by the validity rules: a regular file of at most kMaxReport bytes holding
// a report whose signature is valid and begins with the id.
std::optional<Report> read_valid(const fs::path& dir, const std::string& id) {
  fs::path p = dir / (id + ".json");
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string body(kMaxReport + 1, '\0');
  in.read(body.data(), std::streamsize(body.size()));
  if (in.bad()) return std::nullopt;
  body.resize(size_t(in.gcount()));
  if (body.size() > kMaxReport) return std::nullopt;
  auto r = parse_report(body);
  if (!r || !valid_signature(r->signature) || r->signature.compare(0, 16, id) != 0) return std::nullopt;
  return std::move(*r);
}

void remove_quiet(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

Queue::Queue(fs::path dir) : dir_(std::move(dir)) {}

Status Queue::ensure() {
  TRY_STATUS(files::make_dirs(dir_, fs::perms(0700)));
  std::error_code ec;
  fs::permissions(dir_, fs::perms(0700), fs::perm_options::replace, ec);
  if (ec) return failf("diag: narrow {}: {}", dir_.string(), ec.message());
  return {};
}

void Queue::load_locked() {
  if (loaded_) return;
  loaded_ = true;
  auto body = files::read(dir_ / "consent.json");
  if (!body) return;
  try {
    auto j = json::parse(*body);
    if (!j.is_object()) return;
    bool allow = false;
    if (auto it = j.find("allowed"); it != j.end() && !it->is_null()) {
      if (!it->is_boolean()) return;
      allow = it->get<bool>();
    }
    allow_ = allow;
    answered_ = true;
  } catch (const std::exception&) {
  }
}

void Queue::on_add(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  on_add_ = std::move(fn);
}

Status Queue::add(Report r) {
  if (!valid_signature(r.signature)) return fail(ErrNoSignature);
  if (r.count <= 0) r.count = 1;
  std::function<void()> cb;
  Status st;
  {
    std::lock_guard lk(mu_);
    load_locked();
    if (answered_ && !allow_) return {};
    st = add_locked(r);
    cb = on_add_;
  }
  if (st && cb) cb();
  return st;
}

Status Queue::add_locked(Report& r) {
  TRY_STATUS(ensure());
  std::string id = r.signature.substr(0, 16);
  auto old = read_valid(dir_, id);
  if (old && old->signature == r.signature) {
    // Saturating: a count read back from disk may be anything up to the largest integer.
    r.count = old->count >= kCountCeiling - r.count ? kCountCeiling : old->count + r.count;
    r.at = std::max(old->at, r.at);
  } else {
    make_room_locked();
  }
  std::string body = to_json(r);
  if (body.size() > kMaxReport) return fail(ErrTooLarge);
  return files::write_atomic(dir_ / (id + ".json"), body, fs::perms(0600));
}

void Queue::make_room_locked() {
  auto ids = ids_locked();
  if (ids.size() < kMaxQueued) return;
  std::vector<std::pair<int64_t, std::string>> aged;
  for (auto& id : ids) {
    auto r = read_valid(dir_, id);
    aged.emplace_back(r ? r->at : 0, id);
  }
  std::sort(aged.begin(), aged.end());
  for (size_t i = 0; i < aged.size() - (kMaxQueued - 1); ++i) remove_quiet(dir_ / (aged[i].second + ".json"));
}

std::vector<std::string> Queue::ids_locked() {
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.ends_with(".json")) continue;
    std::error_code e2;
    if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
    std::string id = name.substr(0, name.size() - 5);
    if (valid_id(id)) ids.push_back(std::move(id));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<Outgoing> Queue::due(int n) {
  std::lock_guard lk(mu_);
  load_locked();
  if (!answered_ || !allow_) return {};
  std::vector<std::pair<int64_t, Outgoing>> ready;
  for (auto& id : ids_locked()) {
    auto r = read_valid(dir_, id);
    if (!r) {
      remove_quiet(dir_ / (id + ".json"));
      continue;
    }
    ready.push_back({r->at, Outgoing{id, to_json(*r)}});
  }
  std::sort(ready.begin(), ready.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first < b.first : a.second.id < b.second.id; });
  std::vector<Outgoing> out;
  for (size_t i = 0; i < ready.size() && int(i) < n; ++i) out.push_back(std::move(ready[i].second));
  return out;
}

void Queue::done(std::string_view id) {
  if (!valid_id(id)) return;
  std::lock_guard lk(mu_);
  remove_quiet(dir_ / (std::string(id) + ".json"));
}

bool Queue::allowed() {
  std::lock_guard lk(mu_);
  load_locked();
  return answered_ && allow_;
}

bool Queue::answered() {
  std::lock_guard lk(mu_);
  load_locked();
  return answered_;
}

Status Queue::set_allowed(bool on) {
  std::lock_guard lk(mu_);
  TRY_STATUS(ensure());
  TRY_STATUS(files::write_atomic(dir_ / "consent.json", on ? R"({"allowed":true})" : R"({"allowed":false})",
                                 fs::perms(0600)));
  allow_ = on;
  answered_ = true;
  loaded_ = true;
  if (!on)
    for (auto& id : ids_locked()) remove_quiet(dir_ / (id + ".json"));
  return {};
}

size_t Queue::len() {
  std::lock_guard lk(mu_);
  return ids_locked().size();
}

}  // namespace tolvo::diag
