// Copying an account to another computer. The phone carries three calls: a receive code and
// key from the receiver, the box the sender seals to them, and the opening at the receiver;
// the two computers never talk to each other.
#include "internal/accounts/copy.hpp"
#include "internal/accounts/text.hpp"
#include "internal/e2e/e2e.hpp"
#include "internal/httpapi/accounts/accounts.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::httpapi {

namespace {

// The longest box text a receiver reads, and the body around it.
constexpr size_t kSealedMax = 131157;
constexpr size_t kOpenBodyMax = kSealedMax + 1024;
constexpr size_t kSealBodyMax = 8192;

const char* kNotRead = "The account could not be read on this computer.";
const char* kBadBox = "The account did not open on this computer. Start again.";

bool valid_code(std::string_view code) {
  return code.size() == 32 && code.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Answers that carry a box, a key or a code are never kept by a cache on the way.
void no_store(net::ResponseWriter& w) { w.header().set("Cache-Control", "no-store"); }

// {"to": {"code", "key"}} of the seal request, or nullopt.
std::optional<std::pair<std::string, e2e::PublicKey>> seal_target(net::Request& r) {
  auto raw = read_capped(r, kSealBodyMax);
  if (!raw) return std::nullopt;
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.size() != 1 || !j.contains("to")) return std::nullopt;
  const auto& to = j["to"];
  if (!to.is_object()) return std::nullopt;
  for (const auto& [k, v] : to.items()) {
    if ((k != "code" && k != "key") || !v.is_string()) return std::nullopt;
  }
  std::string code = to.value("code", "");
  if (!valid_code(code)) return std::nullopt;
  auto key = e2e::parse_public_b64(to.value("key", ""));
  if (!key) return std::nullopt;
  return std::make_pair(std::move(code), *key);
}

}  // namespace

Result<std::string> bundle_plain(accounts::Bundle& b) {
  std::string out;
  try {
    out = accounts::to_json(b).dump();
  } catch (const std::exception& e) {
    b.clear();
    return fail(Error::format("accounts: the bundle did not encode: {}", e.what()));
  }
  b.clear();
  return out;
}

bool Accounts::copy_allowed(net::ResponseWriter& w, const net::Request& r) const {
  if (!accounts_allowed(w, r)) return false;
  if (deps_.via_channel && deps_.via_channel(r)) return true;
  write_err(w, r, 403, "private_link",
            "Copying an account needs the end-to-end link. Join the Mac's Wi-Fi once to set it up.");
  return false;
}

std::string Accounts::copy_name() const {
  std::string name = deps_.computer_name ? std::string(str::trim(deps_.computer_name())) : std::string();
  return name.empty() ? "this computer" : name;
}

accounts::Receives& Accounts::account_receives() {
  std::lock_guard lock(mu_);
  if (!receives_) {
    receives_ = std::make_unique<accounts::Receives>();
    receives_->clock = [this] { return now(); };
  }
  return *receives_;
}

void Accounts::accounts_receive(net::ResponseWriter& w, net::Request& r) {
  if (!copy_allowed(w, r)) return;
  auto begun = account_receives().begin();
  if (!begun) {
    logger().warn("accounts", {{"result", "no receive key"}, {"err", begun.error()}});
    return write_err(w, r, 500, "accounts", "This computer could not make a key to take the account with.");
  }
  no_store(w);
  write_json(w, 200, nlohmann::ordered_json{{"code", begun->code},
                                            {"key", crypto::base64_encode(begun->public_key)},
                                            {"until", timefmt::rfc3339_seconds(begun->until)}});
}

void Accounts::account_seal(net::ResponseWriter& w, net::Request& r, const std::string& id) {
  if (!copy_allowed(w, r)) return;
  auto to = seal_target(r);
  if (!to) return write_err(w, r, 400, "bad_request", "to must hold the other computer's code and key.");
  auto a = account_for(w, r, id);
  if (!a) return;
  auto bundle = deps_.store->bundle(*a, account_checks_now());
  if (!bundle) {
    if (auto refused = accounts::as_refused(bundle.error())) return write_refusal(w, r, *refused);
    logger().warn("accounts", {{"result", "not sealed"}, {"err", bundle.error()}});
    return write_err(w, r, 500, "accounts", kNotRead);
  }
  std::string kind = bundle->kind;
  auto plain = bundle_plain(*bundle);
  if (!plain) return write_err(w, r, 500, "accounts", kNotRead);
  auto box = e2e::seal_account(to->second, to->first, *plain);
  accounts::text::wipe(*plain);
  if (!box) return write_err(w, r, 400, "bad_request", "The account could not be sealed to that key.");
  logger().info("accounts", {{"result", "sealed"}, {"provider", a->provider}, {"kind", kind}});
  no_store(w);
  write_json(w, 200, nlohmann::ordered_json{{"sealed", crypto::base64_encode(*box)}});
}

void Accounts::accounts_receive_open(net::ResponseWriter& w, net::Request& r, const std::string& code) {
  if (!copy_allowed(w, r)) return;
  std::optional<std::string> box;
  bool replace = false;
  if (auto raw = read_capped(r, kOpenBodyMax)) {
    auto j = nlohmann::json::parse(*raw, nullptr, false);
    bool ok = j.is_object();
    for (auto it = ok ? j.begin() : j.end(); ok && it != j.end(); ++it) {
      if (it.key() == "sealed") ok = it->is_string();
      else if (it.key() == "replace") ok = it->is_boolean();
      else ok = false;
    }
    if (ok && j.contains("sealed") && j["sealed"].get_ref<const std::string&>().size() <= kSealedMax) {
      auto bytes = crypto::base64_decode(j["sealed"].get_ref<const std::string&>());
      if (bytes && !bytes->empty()) box = std::move(*bytes);
      replace = j.value("replace", false);
    }
  }
  if (!box) return write_err(w, r, 400, "bad_request", "sealed must be the box the other computer made.");
  std::optional<std::string> key;
  if (valid_code(code)) key = account_receives().take(code);
  if (!key) {
    return write_err(w, r, 410, "expired", "This computer is no longer waiting for that account. Start again.");
  }
  e2e::PrivateKey own;
  std::copy_n(key->begin(), std::min(key->size(), own.bytes.size()), own.bytes.begin());
  accounts::text::wipe(*key);
  auto plain = e2e::open_account(own, code, *box);
  own.bytes.fill(0);
  if (!plain) {
    logger().warn("accounts", {{"result", "a box did not open"}});
    return write_err(w, r, 400, "bad_box", kBadBox);
  }
  accounts::Bundle bundle;
  auto j = nlohmann::ordered_json::parse(*plain, nullptr, false);
  bool parsed = !j.is_discarded() && accounts::from_json(j, bundle);
  accounts::text::wipe(*plain);
  if (!parsed) {
    bundle.clear();
    return write_err(w, r, 400, "bad_box", kBadBox);
  }
  auto got = deps_.store->receive(bundle, replace);
  std::string provider = bundle.provider;
  bundle.clear();
  if (!got) {
    if (auto inv = accounts::as_invalid(got.error())) return write_err(w, r, 400, "bad_request", inv->msg);
    if (got.error().is(accounts::ErrReplacesLogin)) {
      logger().info("accounts", {{"result", "copy waits to replace a sign-in"}, {"provider", provider}});
      return write_err(w, r, 409, "replaces_login",
                       "This replaces the " + accounts::title(provider) + " sign-in on " + copy_name() + ".");
    }
    logger().warn("accounts", {{"result", "copy not kept"}, {"err", got.error()}});
    return write_err(w, r, 500, "accounts", "The account could not be kept on this computer.");
  }
  logger().info("accounts", {{"result", "copied here"}, {"provider", got->provider}, {"kind", got->kind}});
  write_json(w, 200, nlohmann::ordered_json{{"account", account_row(*got, account_checks_now(), now(), false)}});
}

}  // namespace tolvo::httpapi
