// The user and rotate-key commands change a running bridge's phones at once: they share its
// pairing files, not its memory.
#include <gtest/gtest.h>

#include "lib/base/strings.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

using tolvo::testing::read_file;

proc::Output tolvo_cmd(const Bridge& b, std::vector<std::string> args) {
  auto out = tolvo_command(b, args);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : proc::Output{};
}

int reach(const Bridge& b, const std::string& token) {
  net::Headers h;
  h.add("X-Pelk-Mobile", "1");
  h.add("Authorization", "Bearer " + token);
  auto r = b.get("/api/reach", std::move(h));
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->status : 0;
}

// The token of a phone that joins the running bridge by the QR invite `tolvo user add name --qr`
// prints; empty when it was not let in.
std::string join_by_cli_invite(const Bridge& b, std::string_view secret, const std::string& name, char phone) {
  auto key = join_by_invite(b, secret, name, phone);
  EXPECT_TRUE(key) << name << ": " << key.error().message();
  return key ? *key : "";
}

TEST(UserOnServe, RevokeAndRotateTakeEffectAtOnce) {
  if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
  const std::string secret(64, '3');
  auto started = Bridge::start({.env = {"TOLVO_TEST_CHANNEL_SECRET=" + secret}});
  ASSERT_TRUE(started) << started.error().message();
  const Bridge& b = **started;

  // Phones that joined by the command line's invites: the bridge knows each token at once.
  const std::string ann = join_by_cli_invite(b, secret, "Ann Lee", 'a');
  const std::string bo = join_by_cli_invite(b, secret, "Ann", 'b');
  ASSERT_FALSE(ann.empty() || bo.empty());
  EXPECT_EQ(reach(b, ann), 200);

  auto revoked = tolvo_cmd(b, {"user", "revoke", "Ann", "Lee"});
  EXPECT_EQ(revoked.exit.code, 0) << revoked.err;
  EXPECT_EQ(reach(b, ann), 401);
  EXPECT_EQ(reach(b, bo), 200);

  const std::string old_key(str::trim(read_file(b.dir() / "key")));
  EXPECT_EQ(reach(b, old_key), 200);
  auto rotated = tolvo_cmd(b, {"rotate-key"});
  EXPECT_EQ(rotated.exit.code, 0) << rotated.err;
  EXPECT_EQ(reach(b, bo), 401);
  EXPECT_EQ(reach(b, old_key), 401);
  EXPECT_EQ(reach(b, std::string(str::trim(read_file(b.dir() / "key")))), 200);
}

}  // namespace
}  // namespace tolvo::test
