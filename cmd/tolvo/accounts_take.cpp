// `tolvo accounts take`: the receiving end of an account copy made over SSH. It answers in one
// JSON line even when it fails, so the Mac can show the reason.
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "cmd/tolvo/accounts_cli.hpp"
#include "cmd/tolvo/commands.hpp"
#include "internal/accounts/copy.hpp"
#include "internal/confdir/confdir.hpp"
#include "lib/json/json.hpp"

namespace tolvo::cli {

namespace {

constexpr size_t kBundleMost = 262144;

// Zeroes the bytes when the command finishes, on every path.
struct Wiped {
  std::string& s;
  ~Wiped() { wipe(s); }
};
struct Cleared {
  accounts::Bundle& b;
  ~Cleared() { b.clear(); }
};

// The copy would replace the sign-in the tool already has here.
Error replaces_login(const std::string& provider) {
  return Error::with_text("This replaces the " + accounts::title(provider) +
                              " sign-in on this computer. Copy it again with replace to go ahead.",
                          accounts::ErrReplacesLogin);
}

Result<accounts::Account> take_account(accounts::Store& store, std::istream& in, bool replace) {
  // One byte over the limit, so an oversized input is seen as such.
  std::string raw(kBundleMost + 1, '\0');
  Wiped raw_wiped{raw};
  in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
  const size_t got = static_cast<size_t>(in.gcount());
  if (in.bad() || got == 0 || got > kBundleMost) return fail("No account came on the input.");

  accounts::Bundle b;
  Cleared cleared{b};
  auto j = nlohmann::ordered_json::parse(std::string_view(raw).substr(0, got), nullptr, false);
  bool whole = !j.is_discarded() && from_json(j, b);
  j = nullptr;  // the parsed copy of the payload goes now
  if (!whole) return fail("The account did not arrive whole.");

  auto kept = store.receive(b, replace);
  if (kept) return kept;
  const Error& e = kept.error();
  if (e.is(accounts::ErrReplacesLogin)) return fail(replaces_login(b.provider));
  if (e.is(accounts::ErrBusy))
    return fail("Something else was changing this computer's accounts. Copy it again in a moment.");
  if (const auto* inv = accounts::as_invalid(e)) return fail(accounts::invalid(inv->msg));
  return fail("The account could not be kept on this computer.");
}

std::string fail_line(const Error& e) {
  nlohmann::ordered_json j;
  if (e.is(accounts::ErrReplacesLogin)) j["code"] = "replaces_login";
  j["error"] = e.message();
  return json::text(j);
}

}  // namespace

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

Status accounts_cli(const std::vector<std::string>& words, std::istream& in, std::ostream& out) {
  const bool replace = words.size() == 2 && words[1] == "--replace";
  if (words.empty() || words[0] != "take" || (words.size() > 1 && !replace))
    return fail("usage: tolvo accounts take [--replace] < bundle.json");
  auto dir = TRY(confdir::dir());
  auto store = accounts::Store::open(dir, {.user_home = user_home()});
  auto kept = take_account(*store, in, replace);
  if (!kept) {
    out << fail_line(kept.error()) << '\n' << std::flush;
    return fail(ErrTold);
  }
  nlohmann::ordered_json a;
  a["id"] = kept->id;
  a["kind"] = kept->kind;
  a["label"] = kept->label;
  a["provider"] = kept->provider;
  nlohmann::ordered_json j;
  j["account"] = std::move(a);
  out << json::text(j) << '\n' << std::flush;
  return {};
}

}  // namespace tolvo::cli
