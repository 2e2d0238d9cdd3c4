#include <gtest/gtest.h>

#include "internal/daemon/daemon.hpp"

namespace tolvo::daemon {
namespace {

TEST(Speakable, Table) {
  struct Case {
    std::string type;
    bool ok;
  } cases[] = {
      {"ping", true},          {"a:b", true},          {"session:get", true},  {"x.y-z_1:A9", true},
      {"", false},             {"ab", false},          {":ab", false},         {"ab:", false},
      {"a::b", false},         {"status", false},      {"a b:c", false},       {"caf\xc3\xa9:get", false},
      {"Ping", false},         {" ping", false},       {"a:b\n", false},       {"a/b:c", false},
      {std::string(80, 'a').replace(1, 1, ":"), true}, {std::string(81, 'a').replace(1, 1, ":"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(speakable(c.type), c.ok) << c.type;
}

TEST(Class, Table) {
  struct Case {
    const char* type;
    const char* want;
  } cases[] = {
      // danger by name, any letter case, and by the verb
      {"Session:Delete", "danger"}, {"FILES:DELETE", "danger"}, {"update:run", "danger"},
      {"worktree-cleanup:run", "danger"}, {"x:deleteAll", "danger"}, {"x:uninstallAgent", "danger"},
      {"x:remove", "danger"}, {"x:logout", "danger"}, {"deleteEverything", "danger"},
      {"SESS\xc4\xb0ON:DELETE", "danger"},  // the dotted capital I lower-cases to "i"
      // never danger, never read
      {"x:cancel", "write"}, {"harness:install:cancel", "write"}, {"x:set", "write"}, {"x:setget", "write"},
      {"perf:snapshot", "write"}, {"app:ready", "write"}, {"session:create", "write"}, {"x:listset", "write"},
      // read
      {"x:get", "read"}, {"foo:bar:get", "read"}, {"ping", "read"}, {"update:check", "read"},
      {"sessions:list", "read"}, {"git:branchPR", "read"}, {"git:fileDiff", "read"}, {"status", "read"},
      {"x:pelkStatus", "read"}, {"x:forget", "read"}, {"x:listProjects", "read"}, {"x:describeAll", "read"},
      {"files:read", "read"}, {"catalog:anything", "read"}, {"git:bulkFileContents", "read"},
      {"x:setStatus", "write"}, {"auth0:getStatus", "read"},
  };
  for (const auto& c : cases) EXPECT_EQ(class_of(c.type), c.want) << c.type;
}

TEST(Redact, Table) {
  std::string hex40(40, 'a');
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain words", "plain words"},
      {"GET /x?token=abc&y=1 failed", "GET /x?token=REDACTED&y=1 failed"},
      {"TOKEN=Secret \"q\"", "TOKEN=REDACTED \"q\""},
      {"id " + hex40 + " gone", "id REDACTED gone"},
      {"short " + std::string(31, 'f'), "short " + std::string(31, 'f')},
      {"x" + hex40, "x" + hex40},  // not a whole word
      {"see https://a-b.trycloudflare.com/path?q=1 now", "see [tunnel] now"},
      {"host abc-1.TryCloudflare.com:443", "host [tunnel]:443"},
      {"ws://127.0.0.1:3849/?token=" + hex40, "ws://127.0.0.1:3849/?token=REDACTED"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.want) << c.in;

  EXPECT_EQ(redact(std::string(400, 'x')).size(), 300u);
  // A cut never splits a character.
  std::string two = std::string(299, 'x') + "\xc3\xa9";
  EXPECT_EQ(redact(two), std::string(299, 'x'));
}

TEST(Absent, RefusesEverything) {
  Absent a;
  auto r = a.call(Context::background(), {{"type", "ping"}}, {});
  ASSERT_FALSE(r);
  const Failure* f = r.error().detail<Failure>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->code, "pelk_quit");
  EXPECT_EQ(r.error().message(), "Pelk is not used on this host.");
  EXPECT_FALSE(f->after_write);
  Snapshot s = a.snapshot();
  EXPECT_EQ(s.inflight, 0);
  EXPECT_EQ(s.last_error, "");
  EXPECT_FALSE(s.socket);
}

}  // namespace
}  // namespace tolvo::daemon
