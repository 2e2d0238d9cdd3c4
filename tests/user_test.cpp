// The user and rotate-key commands change a running bridge's phones at once: they share its
// pairing files, not its memory.
#include <gtest/gtest.h>

#include "internal/pair/pair.hpp"
#include "lib/base/strings.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

using tolvo::testing::read_file;

proc::Output tolvo_cmd(const Bridge& b, std::vector<std::string> args) {
  proc::Spec spec;
  spec.argv = {tolvo_binary()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = {"TOLVO_DIR=" + b.dir().string(), "HOME=" + b.home().string(), "TOLVO_KEY="};
  auto out = proc::run(Context::background().with_timeout(20s), spec);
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

TEST(UserOnServe, RevokeAndRotateTakeEffectAtOnce) {
  auto started = Bridge::start();
  ASSERT_TRUE(started) << started.error().message();
  const Bridge& b = **started;

  // A phone that joined: its token is the bridge's at once, though another process added it.
  auto keeper = pair::Keeper::load(b.dir(), "");
  ASSERT_TRUE(keeper) << keeper.error().message();
  auto ann = (*keeper)->add_device("Ann Lee", "member");
  auto bo = (*keeper)->add_device("Ann", "member");
  ASSERT_TRUE(ann && bo);
  EXPECT_EQ(reach(b, ann->token), 200);

  auto revoked = tolvo_cmd(b, {"user", "revoke", "Ann", "Lee"});
  EXPECT_EQ(revoked.exit.code, 0) << revoked.err;
  EXPECT_EQ(reach(b, ann->token), 401);
  EXPECT_EQ(reach(b, bo->token), 200);

  const std::string old_key(str::trim(read_file(b.dir() / "key")));
  EXPECT_EQ(reach(b, old_key), 200);
  auto rotated = tolvo_cmd(b, {"rotate-key"});
  EXPECT_EQ(rotated.exit.code, 0) << rotated.err;
  EXPECT_EQ(reach(b, bo->token), 401);
  EXPECT_EQ(reach(b, old_key), 401);
  EXPECT_EQ(reach(b, std::string(str::trim(read_file(b.dir() / "key")))), 200);
}

}  // namespace
}  // namespace tolvo::test
