// Remote desktop passwords in the macOS Keychain, through the `security` tool.
#include "internal/remote/remote.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::remote {

namespace {
constexpr const char* kService = "tolvo.remote-desktop";
constexpr const char* kOldService = "pelk.remote-desktop";
constexpr const char* kLabel = "Tolvo Companion: remote desktop";
}  // namespace

Result<std::string> Security::call(std::vector<std::string> args, std::string_view input) const {
  args.insert(args.begin(), "/usr/bin/security");
  // Its own time limit: no caller's context reaches the Keychain.
  auto ctx = Context::background().with_timeout(std::chrono::seconds(15));
  if (run_) return run_(ctx, args, input);
  return proc::run_with_stdin(ctx, args, input);
}

Status Security::set(const std::string& id, const std::string& password) {
  // "-w" last without a value: the tool asks twice on standard input, so the password is
  // never among the arguments.
  auto got = call({"add-generic-password", "-a", id, "-s", kService, "-l", kLabel, "-U", "-w"},
                  password + "\n" + password + "\n");
  if (!got) return fail(got.error());
  return {};
}

Result<std::string> Security::find(const std::string& id, const char* service) const {
  auto out = TRY(call({"find-generic-password", "-a", id, "-s", service, "-w"}, ""));
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

Result<std::string> Security::get(const std::string& id) {
  auto cur = find(id, kService);
  if (cur) return cur;
  auto old = find(id, kOldService);
  if (!old) return fail(cur.error());
  if (set(id, *old)) {
    std::ignore = call({"delete-generic-password", "-a", id, "-s", kOldService}, "");  // moved; a leftover is harmless
  }
  return old;
}

Status Security::erase(const std::string& id) {
  std::ignore = call({"delete-generic-password", "-a", id, "-s", kOldService}, "");  // usually none there
  auto got = call({"delete-generic-password", "-a", id, "-s", kService}, "");
  if (!got) return fail(got.error());
  return {};
}

}  // namespace tolvo::remote
