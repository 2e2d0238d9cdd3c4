// Generic-password items through the `security` command: the account store's (value in hex on
// its standard input) and the typed-at-the-prompt form the remote desktops keep.
#include <algorithm>

#include "internal/secrets/failures.hpp"
#include "internal/secrets/secrets.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::secrets {

namespace {

using namespace std::chrono_literals;

constexpr const char* kSecurity = "/usr/bin/security";

bool safe_in_line(std::string_view s) { return s.find_first_of("\"\\\n") == std::string_view::npos; }

}  // namespace

bool keychain_word(std::string_view name) {
  return !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

// --- Security -----------------------------------------------------------------------------

std::string Security::service_name() const { return service.empty() ? "pelk.api-key" : service; }
std::string Security::label_text() const { return label.empty() ? "Tolvo Companion: API key" : label; }

Result<std::string> Security::call(std::vector<std::string> args, std::string_view input) const {
  Context ctx = Context::background().with_timeout(15s);
  if (run) {
    auto out = run(ctx, args, input);
    if (!out) return fail(kDidNotDoIt);
    return out;
  }
  proc::Spec spec;
  spec.argv = std::move(args);
  spec.err = proc::Stdio::Null;
  // The command's own words may name the item; they are not passed on.
  auto out = proc::run(ctx, std::move(spec), input);
  if (!out || !out->exit.ok()) return fail(kDidNotDoIt);
  return std::move(out->out);
}

std::vector<std::string> Security::find_args(const std::string& name) const {
  return {kSecurity, "find-generic-password", "-a", name, "-s", service_name()};
}

bool Security::has(const std::string& name) {
  auto args = find_args(name);
  if (!keychain.empty()) args.push_back(keychain);
  return static_cast<bool>(call(std::move(args), {}));
}

Result<std::string> Security::get(const std::string& name) {
  auto args = find_args(name);
  args.push_back("-w");
  if (!keychain.empty()) args.push_back(keychain);
  auto out = call(std::move(args), {});
  if (!out) return fail(ErrNoKey);
  std::string v = std::move(*out);
  if (!v.empty() && v.back() == '\n') v.pop_back();
  if (v.empty()) return fail(ErrNoKey);
  return v;
}

Status Security::erase(const std::string& name) {
  if (!has(name)) return {};
  std::vector<std::string> args = {kSecurity, "delete-generic-password", "-a", name, "-s", service_name()};
  if (!keychain.empty()) args.push_back(keychain);
  TRY(call(std::move(args), {}));
  return {};
}

Status Security::set(const std::string& name, const std::string& value) {
  if (value.size() > kKeychainValueMax) return fail(ErrKeyTooLong);
  const std::string svc = service_name(), lbl = label_text();
  if (!keychain_word(name) || !keychain_word(svc) || !safe_in_line(lbl + keychain)) return fail(kNotAName);
  // The value goes in hex on standard input, so it never shows in an argument list.
  std::string line = "add-generic-password -a " + name + " -s " + svc + " -l \"" + lbl + "\" -U -X " +
                     crypto::hex_encode(value);
  if (!keychain.empty()) line += " \"" + keychain + "\"";
  line += "\n";
  auto done = call({kSecurity, "-i"}, line);
  wipe(line);
  if (!done) return fail(done.error());
  auto back = get(name);
  bool same = back && crypto::constant_time_equal(*back, value);
  if (back) wipe(*back);
  if (!same) {
    std::ignore = erase(name);  // a half-kept key is worse than none; the failure below says so
    return fail(kNotWhole);
  }
  return {};
}

// --- PromptSecurity -------------------------------------------------------------------------

Result<std::string> PromptSecurity::call(std::vector<std::string> args, std::string_view input) const {
  args.insert(args.begin(), kSecurity);
  // Its own time limit: no caller's context reaches the Keychain.
  auto ctx = Context::background().with_timeout(std::chrono::seconds(15));
  if (run_) return run_(ctx, args, input);
  return proc::run_with_stdin(ctx, args, input);
}

Status PromptSecurity::set(const std::string& name, const std::string& value) {
  // "-w" last without a value: the tool asks twice on standard input, so the password is
  // never among the arguments.
  auto got = call({"add-generic-password", "-a", name, "-s", service_, "-l", label_, "-U", "-w"},
                  value + "\n" + value + "\n");
  if (!got) return fail(got.error());
  return {};
}

Result<std::string> PromptSecurity::find(const std::string& name, const std::string& service) const {
  auto out = TRY(call({"find-generic-password", "-a", name, "-s", service, "-w"}, ""));
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

Result<std::string> PromptSecurity::get(const std::string& name) {
  auto cur = find(name, service_);
  if (cur) return cur;
  auto old = find(name, old_);
  if (!old) return fail(cur.error());
  if (set(name, *old)) {
    std::ignore = call({"delete-generic-password", "-a", name, "-s", old_}, "");  // moved; a leftover is harmless
  }
  return old;
}

Status PromptSecurity::erase(const std::string& name) {
  std::ignore = call({"delete-generic-password", "-a", name, "-s", old_}, "");  // usually none there
  auto got = call({"delete-generic-password", "-a", name, "-s", service_}, "");
  if (!got) return fail(got.error());
  return {};
}

}  // namespace tolvo::secrets
