#include "internal/pair/store.hpp"

#include <sys/stat.h>
#include <time.h>

#include <system_error>

#include "internal/pair/labels.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/unicode.hpp"
#include "lib/base/time.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::pair::detail {

Sum sum_of(std::string_view bytes) {
  auto d = crypto::sha256(bytes);
  Sum s;
  std::copy(d.begin(), d.end(), s.begin());
  return s;
}

Status write_secret(const fs::path& path, std::string_view bytes, Sum* sum) {
  // write_atomic syncs the file before its rename and the folder after, so a power cut leaves
  // the old file or the new one, never an empty one.
  TRY_STATUS(files::write_atomic(path, bytes, fs::perms(0600)));
  if (sum) *sum = sum_of(bytes);
  return {};
}

std::string must_json(const Json& v) {
  try {
    return v.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  } catch (const nlohmann::json::exception&) {
    return "[]";
  }
}

Result<std::optional<files::Lock>> lock_file(const fs::path& shared, std::chrono::milliseconds wait) {
  return files::Lock::acquire_within(shared, wait, kInviteLockPoll);
}

Error lock_err(const Error& e) {
  std::string inner = e.message();
  if (const auto* sys = e.detail<files::SysError>()) inner = std::error_code(sys->code, std::generic_category()).message();
  return Error::with_text(fmt::format("{}: devices.json.lock: {}", ErrDevicesLock.message(), inner), ErrDevicesLock);
}

Result<std::optional<files::Lock>> lock_devices_file(const fs::path& dir) {
  auto got = lock_file(dir / "devices.json", kInviteLockWait);
  if (!got) return fail(lock_err(got.error()));
  if (!got->has_value()) return fail(ErrDevicesBusy);
  return got;
}

Status clear_devices(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / "guests.json", ec);
  if (ec) return failf("pair: remove guests.json: {}", ec.message());
  return write_secret(dir / "devices.json", "[]\n");
}

Result<Read> read_sum(const fs::path& path) {
  if (path.empty()) return Read{};
  // One far larger than any phone file is refused as damaged before it is read.
  auto got = TRY(files::read_stored(path));
  if (!got) return Read{};
  Read r;
  r.sum = sum_of(*got);
  r.bytes = std::move(*got);
  return r;
}

namespace {

int64_t ns_of(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

Result<Read> read_sum_stamped(const fs::path& path, FileStamp& stamp, const Sum& kept, bool may_skip) {
  if (path.empty()) return Read{};
  struct stat st {};
  // stat before the read: a file replaced in between gets a new stamp next time and is read then.
  bool stated = ::stat(path.c_str(), &st) == 0;
  if (stated && may_skip && stamp.valid && stamp.sum == kept && stamp.dev == st.st_dev && stamp.ino == st.st_ino &&
      stamp.size == st.st_size && stamp.mtime == ns_of(st.st_mtim) && stamp.ctime == ns_of(st.st_ctim)) {
    return Read{{}, kept, true};
  }
  auto got = TRY(read_sum(path));
  stamp.valid = false;
  // A file changed within the last two seconds may change again within one timestamp tick,
  // unseen by stat: it is read and hashed until it has been quiet for longer.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (stated && ns_of(now) - ns_of(st.st_ctim) > 2'000'000'000) {
    stamp = FileStamp{true, uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size), ns_of(st.st_mtim),
                      ns_of(st.st_ctim), got.sum};
  }
  return got;
}

bool stamp_holds(const fs::path& path, const FileStamp& stamp, const Sum& kept) {
  if (path.empty()) return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT && kept == kZeroSum;
  return stamp.valid && stamp.sum == kept && stamp.dev == st.st_dev && stamp.ino == st.st_ino &&
         stamp.size == st.st_size && stamp.mtime == ns_of(st.st_mtim) && stamp.ctime == ns_of(st.st_ctim);
}

namespace {

Result<Clock::time_point> parse_ends(std::string_view text) {
  auto w = timefmt::parse_rfc3339_wide(text);
  if (!w) return failf("pair: bad guest end {}", str::quote(text));
  if (w->unset()) return Clock::time_point{};
  auto t = timefmt::narrow(*w);
  if (t) return *t;
  // Beyond what the clock holds: the nearest instant it does.
  return w->secs < 0 ? Clock::time_point::min() : Clock::time_point::max();
}

// A field of a record; absent and null leave out alone, another type fails the file.
bool take(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool take(const nlohmann::json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool take(const nlohmann::json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  out.clear();
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

}  // namespace

Result<Guest> guest_from(const nlohmann::json& j) {
  Guest g;
  std::string ends;
  if (!j.is_object() || !take(j, "projects", g.projects) || !take(j, "sessions", g.sessions) ||
      !take(j, "mode", g.mode) || !take(j, "ends", ends)) {
    return fail("pair: bad guest limits");
  }
  if (!ends.empty()) g.ends = TRY(parse_ends(ends));
  return g;
}

namespace {

Result<Device> device_from(const nlohmann::json& j) {
  if (!j.is_object()) return fail("pair: a device record is not an object");
  Device d;
  bool ok = take(j, "id", d.id) && take(j, "name", d.name) && take(j, "role", d.role) &&
            take(j, "keyHash", d.key_hash) && take(j, "created", d.created) && take(j, "lastSeen", d.last_seen) &&
            take(j, "e2e", d.e2e) && take(j, "install", d.install) && take(j, "replaces", d.replaces) &&
            take(j, "trusted", d.trusted) && take(j, "pushToken", d.push_token) && take(j, "pushEnv", d.push_env) &&
            take(j, "pushKey", d.push_key) && take(j, "pushDecides", d.push_decides) &&
            take(j, "pushAction", d.push_action) && take(j, "pushActivity", d.push_activity) &&
            take(j, "started", d.started);
  if (!ok) return fail("pair: bad device record");
  if (auto it = j.find("grant"); it != j.end() && !it->is_null()) {
    HostGrant g;
    if (!it->is_object() || !take(*it, "on", g.on) || !take(*it, "by", g.by) || !take(*it, "at", g.at) ||
        !take(*it, "seal", g.seal)) {
      return fail("pair: bad host grant");
    }
    d.grant = std::make_shared<const HostGrant>(std::move(g));
  }
  if (auto it = j.find("guest"); it != j.end() && !it->is_null()) d.guest = TRY(guest_from(*it));
  return d;
}

Result<nlohmann::json> parse(std::string_view bytes, const char* what) {
  try {
    return nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception&) {
    return failf("pair: {} is not valid JSON", what);
  }
}

}  // namespace

Json guest_json(const Guest& g) {
  Json j = Json::object();
  if (!g.projects.empty()) j["projects"] = g.projects;
  if (!g.sessions.empty()) j["sessions"] = g.sessions;
  j["mode"] = g.mode;
  j["ends"] = timefmt::rfc3339_or_unset(g.ends);
  return j;
}

Json device_json(const Device& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["role"] = d.role;
  j["keyHash"] = d.key_hash;
  j["created"] = d.created;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto flag = [&](const char* key, bool v) {
    if (v) j[key] = true;
  };
  text("lastSeen", d.last_seen);
  text("e2e", d.e2e);
  text("install", d.install);
  text("replaces", d.replaces);
  flag("trusted", d.trusted);
  if (d.grant) j["grant"] = Json{{"on", d.grant->on}, {"by", d.grant->by}, {"at", d.grant->at}, {"seal", d.grant->seal}};
  text("pushToken", d.push_token);
  text("pushEnv", d.push_env);
  text("pushKey", d.push_key);
  flag("pushDecides", d.push_decides);
  flag("pushAction", d.push_action);
  text("pushActivity", d.push_activity);
  if (d.guest) j["guest"] = guest_json(*d.guest);
  if (!d.started.empty()) j["started"] = d.started;
  return j;
}

Result<std::vector<Device>> parse_devices(std::string_view bytes) {
  if (str::trim(bytes).empty()) return std::vector<Device>{};
  auto j = TRY(parse(bytes, "devices.json"));
  if (!j.is_array()) return fail("pair: devices.json is not a list");
  std::vector<Device> out;
  out.reserve(j.size());
  for (const auto& row : j) out.push_back(TRY_WRAP(device_from(row), "pair: devices.json"));
  return out;
}

Result<Guests> parse_guests(std::string_view bytes, std::string_view epoch) {
  Guests g;
  if (str::trim(bytes).empty()) return g;
  auto j = TRY(parse(bytes, "guests.json"));
  if (!j.is_object()) return fail("pair: guests.json is not an object");
  std::string key;
  std::vector<Device> rows;
  if (!take(j, "key", key)) return fail("pair: guests.json has a bad key");
  if (auto it = j.find("guests"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("pair: guests.json has no guest list");
    for (const auto& row : *it) rows.push_back(TRY_WRAP(device_from(row), "pair: guests.json"));
  }
  // Written under another pairing key: those guests are no longer let in.
  if (!crypto::constant_time_equal(key, epoch)) {
    g.dropped = !rows.empty();
    return g;
  }
  for (Device& d : rows) {
    bool seen = false;
    for (const Device& k : g.rows) seen = seen || k.id == d.id;
    if (!guest_row(d) || d.id.empty() || seen) {
      g.dropped = true;
      continue;
    }
    g.rows.push_back(std::move(d));
  }
  return g;
}

std::string guest_epoch(const Sum& key_hash) {
  std::string msg(kGuestEpochLabel);
  msg.append(reinterpret_cast<const char*>(key_hash.data()), key_hash.size());
  return crypto::sha256_hex(msg);
}

bool guest_row(const Device& d) { return d.role == "guest" && !d.trusted; }

Device public_row(const Device& d) {
  Device p;
  p.id = d.id;
  p.name = d.name;
  p.role = d.role;
  p.created = d.created;
  p.last_seen = d.last_seen;
  p.e2e = d.e2e;
  p.trusted = d.trusted;
  p.guest = d.guest;  // a std::optional copy owns its lists
  return p;
}

Device changed_row(const Device& d) {
  Device p = public_row(d);
  p.key_hash = d.key_hash;
  return p;
}

bool has_owner(const std::vector<Device>& devices) {
  for (const Device& d : devices) {
    if (d.role == "owner") return true;
  }
  return false;
}

bool is_browser(const Device& d) { return d.name.starts_with("Browser \xE2\x80\x93 "); }

namespace {

// Control (Cc), format (Cf), line (Zl) and paragraph (Zp) separators.
bool hidden(char32_t c) { return unicode::is_control(c) || unicode::is_format(c) || c == 0x2028 || c == 0x2029; }

bool quoting(char32_t c) {
  return c == '"' || c == '\\' || c == '`' || c == 0x2018 || c == 0x2019 || c == 0x201C || c == 0x201D;
}

}  // namespace

std::string clean_device_name(std::string_view name) {
  name = str::trim(name);
  std::string out;
  for (size_t i = 0; i < name.size() && out.size() < 40;) {
    char32_t c = str::next_char(name, i);
    if (hidden(c) || quoting(c)) continue;
    str::append_utf8(out, c);
  }
  std::string_view t = str::trim(out);
  return t.empty() ? std::string("iPhone") : std::string(t);
}

std::string unique_name(const std::vector<Device>& rows, const std::string& name) {
  auto taken = [&](std::string_view n) {
    for (const Device& d : rows) {
      if (d.name == n) return true;
    }
    return false;
  };
  if (!taken(name)) return name;
  for (int n = 2; n <= 99; ++n) {
    std::string suffix = " " + std::to_string(n);
    std::string_view base = name;
    // Cut at a character boundary, so the stored name stays valid UTF-8.
    if (base.size() + suffix.size() > 40) base = str::cut_utf8(base, 40 - suffix.size());
    std::string candidate = std::string(base) + suffix;
    if (!taken(candidate)) return candidate;
  }
  return name;
}

std::string random_id(size_t n) { return crypto::hex_encode(crypto::random_bytes(n)); }

std::string device_time(Clock::time_point t) { return timefmt::rfc3339_seconds(t); }

}  // namespace tolvo::pair::detail

namespace tolvo::pair {

nlohmann::ordered_json guest_record(const Guest& g) { return detail::guest_json(g); }

nlohmann::ordered_json device_record(const Device& d) { return detail::device_json(d); }

}  // namespace tolvo::pair
