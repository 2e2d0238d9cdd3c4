#include "internal/relay/computer.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"

namespace tolvo::relay {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFile = "computer.json";

bool hex64(const nlohmann::json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 64 && crypto::hex_decode(s).has_value();
}

std::optional<Computer> parse(const std::string& text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto id = doc.find("id");
  auto secret = doc.find("secret");
  if (id == doc.end() || secret == doc.end() || !hex64(*id) || !hex64(*secret)) return std::nullopt;
  return Computer{id->get<std::string>(), secret->get<std::string>()};
}

Computer fresh() { return {rand_hex(), rand_hex()}; }

std::string encode(const Computer& c) { return nlohmann::json{{"id", c.id}, {"secret", c.secret}}.dump(); }

}  // namespace

std::string rand_hex() { return crypto::hex_encode(crypto::random_bytes(32)); }

Result<Computer> load_computer(const fs::path& dir, log::Logger& log) {
  const fs::path path = dir / kFile;
  auto text = files::read_stored(path);
  if (!text && !text.error().is(files::ErrTooLarge)) {
    return fail(Error::wrap("relay: read the computer identity", text.error()));
  }
  if (!text || *text) {
    if (text) {
      if (auto c = parse(**text)) return *c;
    }
    auto aside = files::set_aside_damaged(path, log, "relay");
    if (!aside && !aside.error().is(files::ErrNotExist)) {
      return fail(Error::wrap("relay: the computer identity", aside.error()));
    }
    // Gone meanwhile: another process set it aside, and its new identity is taken up below.
  }
  // Two processes may make the first identity at once: the first one placed is kept, and the
  // other takes it up, so both speak for the same computer.
  Computer made = fresh();
  auto placed = files::write_new(path, encode(made));
  if (placed) return made;
  if (!placed.error().is(files::ErrExist)) return fail(Error::wrap("relay: write the computer identity", placed.error()));
  auto again = TRY_WRAP(files::read(path), "relay: read the computer identity");
  if (auto c = parse(again)) return *c;
  return fail("relay: the computer identity written meanwhile is not usable");
}

Result<Computer> new_computer(const fs::path& dir) {
  Computer made = fresh();
  TRY_WRAP(files::write_atomic(dir / kFile, encode(made)), "relay: write the computer identity");
  return made;
}

bool remote_on(const fs::path& dir) {
  auto text = files::read(dir / "remote.json");
  if (!text) return true;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return true;
  auto it = doc.find("on");
  if (it == doc.end() || !it->is_boolean()) return true;
  return it->get<bool>();
}

Status set_remote(const fs::path& dir, bool on) {
  return files::write_atomic(dir / "remote.json", nlohmann::json{{"on", on}}.dump());
}

}  // namespace tolvo::relay
