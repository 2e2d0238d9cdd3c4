// remotes.json and the passwords kept beside it.
#include <algorithm>
#include <chrono>
#include <cctype>

#include <nlohmann/json.hpp>

#include "internal/remote/remote.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/time.hpp"
#include "lib/base/unicode.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"
#include "lib/json/json.hpp"
#include "lib/log/log.hpp"

namespace tolvo::remote {

namespace {

Error bad_desktop(std::string_view why) { return Error::with_text(ErrBadDesktop.message() + ": " + std::string(why), ErrBadDesktop); }

bool host_ok(const std::string& h) {
  if (h.empty() || h.size() > 253 || h.starts_with('-')) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("._:-[]%").find(c) != std::string_view::npos;
  });
}

}  // namespace

bool fingerprint_form(std::string_view f) {
  if (f.size() != 95) return false;
  for (size_t i = 0; i < f.size(); ++i) {
    bool hex = (f[i] >= '0' && f[i] <= '9') || (f[i] >= 'a' && f[i] <= 'f');
    if (i % 3 == 2 ? f[i] != ':' : !hex) return false;
  }
  return true;
}

namespace {

// A record as the file holds it: strings, a number and a boolean; absent members stay empty.
std::optional<Desktop> decode_one(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  Desktop d;
  bool ok = json::text_member(j, "id", d.id) && json::text_member(j, "name", d.name) &&
            json::text_member(j, "protocol", d.protocol) && json::text_member(j, "host", d.host) &&
            json::text_member(j, "user", d.user) && json::text_member(j, "domain", d.domain) &&
            json::bool_member(j, "secret", d.secret) && json::text_member(j, "fingerprint", d.fingerprint) &&
            json::text_member(j, "added", d.added);
  if (!ok) return std::nullopt;
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    auto p = it->get<int64_t>();
    if (p < INT32_MIN || p > INT32_MAX) return std::nullopt;
    d.port = int(p);
  }
  return d;
}

}  // namespace

int default_port(std::string_view protocol) { return protocol == "rdp" ? 3389 : 5900; }

bool plain(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t c = str::next_char(s, i);
    if (unicode::is_control(c) || unicode::is_format(c)) return false;
    if (++count > n) return false;
  }
  return true;
}

Status Desktop::check() const {
  auto refuse = [](std::string_view why) { return fail(bad_desktop(why)); };
  if (protocol != "vnc" && protocol != "rdp") return refuse("the protocol is vnc or rdp");
  if (!host_ok(host)) return refuse("give the computer's host name or IP address");
  if (port < 1 || port > 65535) return refuse("the port is from 1 to 65535");
  if (!plain(name, 60)) return refuse("name it in 60 characters or fewer");
  for (const auto* v : {&user, &domain}) {
    if (!v->empty() && (!plain(*v, 104) || v->starts_with('-'))) {
      return refuse("the user name has a character it cannot carry");
    }
  }
  if (protocol == "rdp" && user.empty()) return refuse("RDP signs in with a user name");
  if (!fingerprint.empty() && !fingerprint_form(fingerprint)) return refuse("not a certificate fingerprint");
  return {};
}

std::shared_ptr<secrets::Keys> password_file(const std::filesystem::path& dir) {
  return std::make_shared<secrets::FileKeys>(dir, "remote-passwords.json");
}

std::string encode(const std::vector<Desktop>& ds) {
  if (ds.empty()) return "[]";
  const json::Style html{json::Escape::Html};
  std::string out = "[\n";
  for (size_t i = 0; i < ds.size(); ++i) {
    const auto& d = ds[i];
    auto text = [&](const char* key, const std::string& v, bool last = false) {
      out += "    \"";
      out += key;
      out += "\": ";
      json::append_quoted(out, v, html);
      out += last ? "\n" : ",\n";
    };
    out += "  {\n";
    text("id", d.id);
    text("name", d.name);
    text("protocol", d.protocol);
    text("host", d.host);
    out += "    \"port\": " + std::to_string(d.port) + ",\n";
    if (!d.user.empty()) text("user", d.user);
    if (!d.domain.empty()) text("domain", d.domain);
    out += std::string("    \"secret\": ") + (d.secret ? "true" : "false") + ",\n";
    if (!d.fingerprint.empty()) text("fingerprint", d.fingerprint);
    text("added", d.added, true);
    out += i + 1 < ds.size() ? "  },\n" : "  }\n";
  }
  out += "]";
  return out;
}

Result<std::vector<Desktop>> Store::read() {
  std::vector<Desktop> ds;
  auto found = files::open_stored(path(), *log::default_logger(), "remote", [&](const std::string& data) {
    auto j = nlohmann::json::parse(data, nullptr, false);
    if (!j.is_array()) return false;
    for (const auto& e : j) {
      auto d = decode_one(e);
      if (!d) return false;
      ds.push_back(std::move(*d));
    }
    return true;
  });
  if (found == files::Found::Unreadable) return fail(ErrUnreadable);
  // A damaged file is kept aside under its own name: the list starts again without it.
  if (found == files::Found::Damaged) ds.clear();
  return ds;
}

Status Store::write(const std::vector<Desktop>& ds) {
  TRY_STATUS(files::make_dirs(dir_));
  return files::write_atomic_fixed_tmp(path(), encode(ds));
}

std::vector<Desktop> Store::list() {
  std::vector<Desktop> ds;
  {
    std::lock_guard lk(mu_);
    ds = read().value_or(std::vector<Desktop>{});
  }
  std::stable_sort(ds.begin(), ds.end(), [](const Desktop& a, const Desktop& b) { return str::lower(a.name) < str::lower(b.name); });
  return ds;
}

std::optional<Desktop> Store::get(const std::string& id) {
  for (auto& d : list()) {
    if (d.id == id) return d;
  }
  return std::nullopt;
}

Result<Desktop> Store::add(Desktop d, const std::string& password) {
  if (d.port == 0) d.port = default_port(d.protocol);
  d.name = std::string(str::trim(d.name));
  if (d.name.empty()) d.name = std::string(str::trim(d.host));
  TRY_STATUS(d.check());
  if (password.find_first_of("\r\n") != std::string::npos) {
    return fail(bad_desktop("a password cannot hold a line break"));
  }
  d.id = crypto::hex_encode(crypto::random_bytes(8));
  d.added = timefmt::rfc3339_seconds(std::chrono::system_clock::now());
  d.secret = !password.empty();
  std::lock_guard lk(mu_);
  // A damaged file is refused before any password is kept, so nothing is left behind.
  auto ds = TRY(read());
  if (d.secret) {
    if (!keys_) return fail("remote: no keychain to keep the password in");
    if (auto st = keys_->set(d.id, password); !st) {
      return fail(Error::wrap("remote: the keychain did not take the password", st.error()));
    }
  }
  ds.push_back(d);
  if (auto st = write(ds); !st) {
    if (d.secret) std::ignore = keys_->erase(d.id);  // best effort: the record was never kept
    return fail(st.error());
  }
  return d;
}

Status Store::remove(const std::string& id) {
  std::lock_guard lk(mu_);
  auto ds = TRY(read());
  std::vector<Desktop> kept;
  bool found = false, secret = false;
  for (auto& d : ds) {
    if (d.id == id) {
      found = true;
      secret = secret || d.secret;
    } else {
      kept.push_back(std::move(d));
    }
  }
  if (!found) return fail(ErrNotFound);
  TRY_STATUS(write(kept));
  // Only now: a record that stays keeps its password.
  if (secret && keys_) std::ignore = keys_->erase(id);  // a password left behind harms nobody
  return {};
}

Result<std::string> Store::password(const Desktop& d) {
  if (!d.secret) return std::string();
  if (!keys_) return fail("remote: no keychain");
  return keys_->get(d.id);
}

void Limited::write(std::string_view b) {
  std::lock_guard lk(mu_);
  buf_.append(b);
  if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
}

std::string Limited::text() const {
  std::lock_guard lk(mu_);
  return buf_;
}

}  // namespace tolvo::remote
