#include "Tolvo_Companion/platform/linux/linux.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "Tolvo_Companion/platform/linux/words.hpp"
#include "internal/awake/awake.hpp"
#include "internal/confdir/confdir.hpp"
#include "lib/base/strings.hpp"
#include "lib/files/files.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::companion::xdg {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string config_home() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x && *x) return x;
  const char* h = std::getenv("HOME");
  return confdir::join({h ? h : "", ".config"});
}

std::string read_text(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return std::string(str::trim(ss.str()));
}

}  // namespace

std::string defaults_dir() { return confdir::join({config_home(), "tolvo-companion"}); }
std::string autostart_dir() { return confdir::join({config_home(), "autostart"}); }

std::string self_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string self_dir() {
  auto p = self_path();
  return p.empty() ? std::string() : confdir::parent(p);
}

std::string FileDefaults::file(const std::string& domain) const {
  // A domain is an identifier ("com.plennivox.tolvo.companion"); nothing may climb out.
  std::string safe = domain;
  for (char& c : safe)
    if (c == '/' || c == '\0') c = '_';
  if (safe.empty() || safe == "." || safe == "..") safe = "_";
  return confdir::join({dir_, safe + ".json"});
}

json FileDefaults::domain(const std::string& domain) const {
  auto bytes = files::read(file(domain));
  if (!bytes) return json::object();
  auto j = json::parse(*bytes, nullptr, false);
  return j.is_object() ? j : json::object();
}

std::optional<json> FileDefaults::get(const std::string& domain, const std::string& key) const {
  auto all = this->domain(domain);
  auto it = all.find(key);
  if (it == all.end()) return std::nullopt;
  return *it;
}

void FileDefaults::write(const std::string& domain, const json& all) {
  if (!files::make_dirs(dir_)) return;
  std::ignore = files::write_atomic(file(domain), all.dump(2), fs::perms(0600));
}

void FileDefaults::set(const std::string& domain, const std::string& key, json value) {
  auto all = this->domain(domain);
  all[key] = std::move(value);
  write(domain, all);
}

void FileDefaults::remove(const std::string& domain, const std::string& key) {
  auto all = this->domain(domain);
  if (all.erase(key) == 0) return;
  write(domain, all);
}

bool AutostartLogin::enabled() const {
  auto bytes = files::read(file());
  if (!bytes) return false;
  bool names_us = false, hidden = false;
  for (const auto& raw : str::split(*bytes, '\n')) {
    auto line = str::trim(raw);
    if (line.starts_with("Exec=")) {
      auto exec = std::string(str::trim(line.substr(5)));
      // The program's path, quoted when it holds a space, then its arguments.
      names_us = exec.starts_with(program_ + " ") || exec == program_ || exec.starts_with("\"" + program_ + "\"");
    }
    if (line.starts_with("Hidden=")) hidden = str::trim(line.substr(7)) == "true";
  }
  return names_us && !hidden;
}

bool AutostartLogin::enable() {
  if (program_.empty()) return false;
  std::string exec = program_.find(' ') == std::string::npos ? program_ : "\"" + program_ + "\"";
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tolvo Companion\n"
      "Exec=" + exec + " --login\n"
      "X-GNOME-Autostart-enabled=true\n";
  if (!files::make_dirs(dir_)) return false;
  return files::write_atomic(file(), entry, fs::perms(0644)).has_value();
}

std::string AutostartLogin::refused() const { return LoginWords::refused(dir_); }

bool AutostartLogin::disable() {
  std::error_code ec;
  fs::remove(file(), ec);
  return !ec;
}

bool launched_at_login(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--login") return true;
  return false;
}

bool battery_too_low(const fs::path& power_supply) {
  std::error_code ec;
  std::vector<fs::path> supplies;
  for (const auto& e : fs::directory_iterator(power_supply, ec)) supplies.push_back(e.path());
  std::sort(supplies.begin(), supplies.end());
  std::optional<fs::path> battery;
  bool mains = false;
  for (const auto& s : supplies) {
    auto type = read_text(s / "type");
    if (type == "Battery" && !battery) battery = s;
    if (type == "Mains" && read_text(s / "online") == "1") mains = true;
  }
  if (!battery || mains) return false;
  if (read_text(*battery / "status") == "Charging") return false;
  int capacity = 100;
  auto text = read_text(*battery / "capacity");
  try {
    size_t used = 0;
    int v = std::stoi(text, &used);
    if (used == text.size()) capacity = v;
  } catch (...) {
  }
  return capacity < 20;
}

InhibitLidWake::InhibitLidWake(fs::path power_supply) : power_supply_(std::move(power_supply)) {}
InhibitLidWake::~InhibitLidWake() = default;

bool InhibitLidWake::engage() {
  if (keeper_ && keeper_->running()) return true;
  keeper_.reset();
  auto k = awake::start(Context::background(), {.who = "Tolvo Companion",
                                                .why = "Tolvo Companion stays on while the lid is closed",
                                                .what = "handle-lid-switch:sleep:idle"});
  if (!k) return false;
  // A lock refused (no logind, no rights) ends its child at once.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < end) {
    if (!(*k)->running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  keeper_ = std::move(*k);
  return true;
}

void InhibitLidWake::release() { keeper_.reset(); }

bool XdgOpener::open(const std::string& url) {
  proc::Spec spec;
  spec.argv = {"xdg-open", url};
  spec.in = spec.out = spec.err = proc::Stdio::Null;
  auto child = proc::Child::start(spec);
  if (!child) return false;
  auto shared = std::make_shared<proc::Child>(std::move(*child));
  children_.start("xdg-open", [shared] {
    std::ignore = shared->wait(Context::background().with_timeout(std::chrono::seconds(30)));
  });
  return true;
}

}  // namespace tolvo::companion::xdg
