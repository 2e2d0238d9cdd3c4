// Browser pairing: a paired phone adds a browser, whose pairing box goes to the relay's mailbox.
#include <algorithm>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/e2e/e2e.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/phones/phones.hpp"
#include "internal/httpapi/request.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/unicode.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::httpapi {

namespace {

constexpr size_t kBrowserBody = 2048;
constexpr size_t kMaxBrowserName = 24;
constexpr std::string_view kRelayDown = "This Mac is not connected to the relay right now. Try again in a moment.";

// Controls, the marks and separators that turn or break a line, and quotes. The other format
// characters stay: joiners hold emoji sequences together.
bool dropped_char(char32_t c) {
  return unicode::is_control(c) || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == '"' || c == '\\' || c == '`';
}

}  // namespace

bool agrees(std::string_view raw) {
  if (raw.size() != 32) return false;
  crypto::Key32 peer{}, own{};
  std::copy(raw.begin(), raw.end(), peer.begin());
  crypto::random_fill(own);
  return crypto::x25519(own, peer).has_value();
}

std::string https_origin(std::string_view text) {
  auto u = boost::urls::parse_uri(str::trim(text));
  if (!u || !str::iequals(u->scheme(), "https") || u->has_userinfo()) return "";
  std::string host = str::lower(u->encoded_host());
  if (host.empty()) return "";
  std::string out = "https://" + host;
  if (u->has_port() && u->port() != "443") out += ":" + std::string(u->port());
  return out;
}

std::string pair_code(std::vector<PairInput> inputs) {
  std::stable_sort(inputs.begin(), inputs.end(),
                   [](const PairInput& a, const PairInput& b) { return a.computer_id < b.computer_id; });
  std::string all;
  for (const PairInput& in : inputs) all += in.plain;
  crypto::Sha256 sum = crypto::sha256(all);
  uint32_t n = (uint32_t{sum[0]} << 24) | (uint32_t{sum[1]} << 16) | (uint32_t{sum[2]} << 8) | uint32_t{sum[3]};
  return fmt::format("{:06}", n % 1'000'000);
}

std::string clean_browser_name(std::string_view name) {
  std::vector<char32_t> kept;
  for (size_t i = 0; i < name.size();) {
    char32_t c = str::next_char(name, i);
    if (dropped_char(c)) continue;
    if (kept.size() == kMaxBrowserName) break;
    kept.push_back(c);
  }
  std::string out;
  bool gap = false;
  for (char32_t c : kept) {
    if (unicode::is_white_space(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    str::append_utf8(out, c);
  }
  return out.empty() ? "Web" : out;
}

Result<std::string> browser_box(const std::string& computer_id, const std::string& name, const std::string& device_key,
                                std::string_view mac_pub, const std::string& relay_origin) {
  nlohmann::ordered_json box;
  box["computerId"] = computer_id;
  box["name"] = name;
  box["deviceKey"] = device_key;
  box["macPub"] = crypto::base64_encode(mac_pub);
  if (std::string relay = https_origin(relay_origin); !relay.empty()) box["relay"] = relay;
  return json_text(box, Escape::Plain);
}

void Phones::undo_browser(const std::string& id) {
  auto removed = deps_.keeper->device_store().revoke_id(id);
  if (!removed) {
    log().warn("phones", {{"result", "browser not removed"}, {"id", id}, {"err", removed.error()}});
    return;
  }
  forget_hash(*removed);
}

void Phones::pair_browser(net::ResponseWriter& w, net::Request& r) {
  if (!private_link(r)) {
    write_err(w, r, 403, "forbidden", "Pair a browser from the app with the encrypted link on, or on this Mac's Wi-Fi.");
    return;
  }
  auto id = approved(r);
  if (!id || id->name.starts_with(kBrowserPrefix) ||
      (id->role != "owner" && id->role != "member")) {
    write_err(w, r, 403, "forbidden", "Only an approved phone can pair a browser.");
    return;
  }
  if (deps_.host_mode && id->role != "owner") {
    write_err(w, r, 403, "owner_only", "Only this computer's owner can pair a browser with it.");
    return;
  }
  auto body = read_object(r, {.max = kBrowserBody, .first = true, .null = true});
  std::string pub, pairing, name;
  if (!body || !json::text_member(*body, "pub", pub) || !json::text_member(*body, "pairing", pairing) ||
      !json::text_member(*body, "name", name)) {
    write_err(w, r, 400, "bad_request", "bad body");
    return;
  }
  auto key = e2e::parse_public_b64(str::trim(pub));
  if (!key || !agrees(crypto::as_text(key->bytes))) {
    write_err(w, r, 400, "bad_request", "pub must be the browser's X25519 key, 32 bytes in base64");
    return;
  }
  if (pairing.size() != 32 || !str::is_lower_hex(pairing)) {
    write_err(w, r, 400, "bad_request", "pairing must be 32 lower-case hex digits");
    return;
  }
  std::string computer = deps_.current_computer_id ? deps_.current_computer_id() : deps_.computer_id;
  if (deps_.e2e_public.size() != 32 || computer.size() != 64) {
    write_err(w, r, 404, "not_found", "This Mac has no end-to-end key to pair a browser with.");
    return;
  }
  if (!deps_.send_pairbox || (deps_.remote_state && deps_.remote_state() != "up")) {
    write_err(w, r, 503, "relay_down", kRelayDown);
    return;
  }
  auto added = deps_.keeper->device_store().add_device(std::string(kBrowserPrefix) + clean_browser_name(name), "member");
  if (!added) {
    if (!phones_unchanged(w, r, added.error())) {
      write_err(w, r, 409, "too_many", "This Mac cannot add another device. Remove one first.");
    }
    return;
  }
  const std::string dev = added->device.id;
  if (Status st = deps_.keeper->host_store().note_grant_by(dev, id->id); !st) {
    log().warn("phones", {{"result", "grant not noted"}, {"err", st.error()}});
  }
  if (Status st = deps_.keeper->device_store().set_e2e(dev, crypto::base64_encode(crypto::as_text(key->bytes))); !st) {
    undo_browser(dev);
    if (!phones_unchanged(w, r, st.error())) write_err(w, r, 500, "daemon", "could not save the browser's key");
    return;
  }
  std::string shown = deps_.computer_name ? std::string(str::trim(deps_.computer_name())) : "";
  if (shown.empty()) shown = "This Mac";
  auto box = browser_box(computer, shown, added->token, deps_.e2e_public, deps_.relay_origin);
  Result<std::string> sealed = box ? e2e::seal_to(*key, *box) : Result<std::string>(fail(box.error()));
  if (!sealed) {
    undo_browser(dev);
    write_err(w, r, 500, "daemon", "could not seal the browser's box");
    return;
  }
  note_link(added->token, "member");
  if (Status st = deps_.send_pairbox(pairing, crypto::base64_encode(*sealed)); !st) {
    undo_browser(dev);
    log().info("pair-browser", {{"result", "relay down"}});
    write_err(w, r, 503, "relay_down", kRelayDown);
    return;
  }
  nlohmann::ordered_json answer;
  answer["ok"] = true;
  answer["plaintext"] = crypto::base64_encode(*box);
  answer["code"] = pair_code({PairInput{computer, *box}});
  // The box holds the new device's token.
  w.header().set("Cache-Control", "no-store");
  write_json(w, 200, answer);
}

}  // namespace tolvo::httpapi
