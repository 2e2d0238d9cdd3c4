// The owner's switch for sharing this computer's screen.
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/screen/screen.hpp"
#include "lib/files/files.hpp"
#include "lib/log/log.hpp"

namespace tolvo::screen {

namespace {

// Writes take turns with the setting aside of a damaged file, which must not move a switch
// written meanwhile.
std::mutex switch_mu;

// The switch a file holds; nullopt when it is not the switch's file.
std::optional<bool> parse(const std::string& data) {
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("on");
  if (it == j.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

bool on(const std::filesystem::path& dir) {
  auto path = dir / "screen.json";
  // Read on every gated request: the lock only when the file looks damaged.
  auto got = files::read_stored(path);
  if (!got) {
    if (!got.error().is(files::ErrTooLarge)) return false;  // unreadable: left as it is
  } else if (!*got) {
    return false;
  } else if (auto v = parse(**got)) {
    return *v;
  }
  std::lock_guard lk(switch_mu);
  bool value = false;
  files::open_stored(path, *log::default_logger(), "screen", [&](const std::string& data) {
    auto v = parse(data);
    value = v.value_or(false);
    return v.has_value();
  });
  return value;
}

Status set_on(const std::filesystem::path& dir, bool value) {
  auto path = dir / "screen.json";
  std::lock_guard lk(switch_mu);
  // One that is damaged is kept aside for whoever looks into it, as a read would.
  files::open_stored(path, *log::default_logger(), "screen", [](const std::string& data) { return parse(data).has_value(); });
  // Through a temporary and a rename: a kill mid-write leaves the old switch, never a cut file.
  return files::write_atomic(path, value ? R"({"on":true})" : R"({"on":false})");
}

}  // namespace tolvo::screen
