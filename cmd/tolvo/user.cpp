#include "cmd/tolvo/user.hpp"

#include <charconv>
#include <cstdlib>

#include "internal/confdir/confdir.hpp"
#include "internal/e2e/e2e.hpp"
#include "internal/qr/qr.hpp"
#include "lib/base/strings.hpp"
#include "lib/log/log.hpp"

namespace tolvo::cli {

namespace {

constexpr std::string_view kUserUsage =
    "usage: tolvo user add <name> [--guest] [--project ID]… [--session ID]… [--reply] [--days N] [--qr] | user "
    "ls | user revoke <name> | user reauthorize <name>";

std::string joined(std::span<const std::string> words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Nothing written here would reach the bridge's memory-only phones.
Status refuse_key_from_env() {
  if (!str::trim(confdir::getenv("TOLVO_KEY")).empty()) return fail(std::string(kKeyFromEnv));
  return {};
}

Result<std::shared_ptr<pair::Keeper>> open_keeper() {
  std::string dir = TRY(confdir::dir());
  return pair::Keeper::load(dir, confdir::getenv("TOLVO_KEY"));
}

Status list(pair::Keeper& keeper, std::ostream& out) {
  out << pair::format_devices(keeper.device_store().list()) << pair::format_held(keeper.host_store().held())
      << std::flush;
  return {};
}

}  // namespace

Result<std::string> invite_origin(std::string_view setting, std::string_view built_in) {
  auto origin = relay::join_origin(relay::origin_in_use(setting, built_in));
  if (!origin) {
    return failf("TOLVO_RELAY_ORIGIN is set to \"{}\", which is not an https origin, so no invite link can be made.",
                 setting);
  }
  return origin;
}

Result<pair::InviteOptions> parse_user_add(std::span<const std::string> words, pair::Clock::time_point now,
                                           std::string_view reply_setting) {
  std::string name;
  bool guest = false, reply = false, qr = false;
  std::vector<std::string> projects, sessions;
  int days = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The value of flag f: joined after "=", else the next word whatever it looks like.
    auto value = [&](std::string_view f) -> Result<std::string> {
      if (w.size() > f.size() && w.starts_with(f) && w[f.size()] == '=') return w.substr(f.size() + 1);
      if (i + 1 >= words.size()) return failf("{} needs a value", f);
      return words[++i];
    };
    auto is = [&](std::string_view f) { return w == f || w.starts_with(std::string(f) + "="); };
    if (w == "--guest") {
      guest = true;
    } else if (w == "--reply") {
      reply = true;
    } else if (w == "--qr") {
      qr = true;
    } else if (is("--project")) {
      projects.push_back(TRY(value("--project")));
    } else if (is("--session")) {
      sessions.push_back(TRY(value("--session")));
    } else if (is("--days")) {
      auto v = value("--days");
      if (!v) return fail(v.error());
      // A decimal integer, with the sign an integer reader allows.
      std::string_view digits = *v;
      if (digits.starts_with('+')) digits.remove_prefix(1);
      int n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n < 1 || n > 365)
        return fail("--days is 1 to 365");
      days = n;
    } else if (w.starts_with("-")) {
      return failf("unknown flag {}", w);
    } else {
      if (!name.empty()) return fail("one name, in quotes if it has spaces");
      name = w;
    }
  }
  if (str::trim(name).empty()) return fail("usage: tolvo user add <name>");

  pair::InviteOptions o{.name = name, .role = "member", .kind = qr ? "qr" : "link", .guest = std::nullopt};
  if (!guest) {
    if (!projects.empty() || !sessions.empty() || reply || days != 0)
      return fail("--project, --session, --reply and --days are for a --guest");
    return o;
  }
  if (projects.empty() && sessions.empty()) return fail("a guest needs a --project or a --session");
  if (days == 0) days = 7;
  if (reply && !pair::guest_replies_on(reply_setting)) return fail(pair::ErrReplyUnavailable);
  o.role = "guest";
  o.guest = pair::Guest{.projects = std::move(projects),
                        .sessions = std::move(sessions),
                        .mode = reply ? "reply" : "watch",
                        .ends = now + std::chrono::hours(24) * days};
  return o;
}

Status print_invite(pair::Keeper& keeper, const pair::InviteOptions& options, std::ostream& out) {
  std::string origin = TRY(invite_origin(confdir::getenv("TOLVO_RELAY_ORIGIN")));
  std::string dir = TRY(confdir::dir());
  e2e::PrivateKey key = TRY(e2e::load_or_create(dir, *log::default_logger()));
  keeper.invite_store().set_invite_psk([](std::string_view secret, std::string_view id) -> Result<std::string> {
    e2e::Bytes32 psk = TRY(e2e::invite_psk(secret, id));
    return std::string(reinterpret_cast<const char*>(psk.data()), psk.size());
  });
  const e2e::Bytes32 mac = key.public_key().bytes;
  auto minted = TRY(keeper.invite_store().mint_invite(
      options, std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size())));
  std::string link = pair::format_link(origin, minted.link);
  qr::Code code = TRY(qr::Code::encode(link));
  std::string closing =
      options.kind == "qr"
          ? "This code works once and expires in 10 minutes. Scan it with the iPhone's Camera; it joins at once."
          : "This link works once, for 24 hours. When " + std::string(str::trim(options.name)) +
                " asks to join, match the 4-digit code on their screen, then approve on this Mac or on your phone.";
  out << "Invite\n" << code.terminal() << link << "\n" << closing << "\n" << std::flush;
  return {};
}

Status print_owner_invite(std::ostream& out) {
  auto keeper = TRY(open_keeper());
  return print_invite(*keeper, {.name = "owner", .role = "owner", .kind = "qr", .guest = std::nullopt}, out);
}

Status rotate_key(std::ostream& out) {
  TRY_STATUS(refuse_key_from_env());
  // Checked before the key changes: the new owner invite must be printable once it has.
  TRY(invite_origin(confdir::getenv("TOLVO_RELAY_ORIGIN")));
  std::string dir = TRY(confdir::dir());
  TRY_STATUS(pair::rotate(dir, confdir::getenv("TOLVO_KEY")));
  TRY_STATUS(print_owner_invite(out));
  out << "Every phone was revoked. The first device to join with this code is the owner.\n" << std::flush;
  return {};
}

Status user_cmd(const std::vector<std::string>& args, std::ostream& out) {
  if (args.empty()) return fail(std::string(kUserUsage));
  // Opened before the word is looked at: an unknown word still makes the pairing state.
  auto keeper = TRY(open_keeper());
  const std::string& sub = args[0];
  std::span<const std::string> rest(args.begin() + 1, args.end());
  if (sub == "ls") return list(*keeper, out);
  if (sub == "add" || sub == "revoke" || sub == "reauthorize") TRY_STATUS(refuse_key_from_env());
  if (sub == "add") {
    const char* reply = std::getenv("TOLVO_GUEST_REPLY");  // read directly, no older name
    auto options = TRY(parse_user_add(rest, pair::Clock::now(), reply ? reply : ""));
    return print_invite(*keeper, options, out);
  }
  if (sub == "revoke") {
    // Every word, so that a name with spaces is not cut to its first word.
    std::string name(str::trim(joined(rest)));
    if (name.empty()) return fail("usage: tolvo user revoke <name>");
    TRY(keeper->device_store().revoke(name));
    return {};
  }
  if (sub == "reauthorize") {
    std::string name(str::trim(joined(rest)));
    if (name.empty()) return fail("usage: tolvo user reauthorize <name>");
    pair::Device d = TRY(keeper->host_store().reauthorize(name));
    out << d.name << " is let in again on this computer.\n" << std::flush;
    return {};
  }
  return fail(std::string(kUserUsage));
}

}  // namespace tolvo::cli
