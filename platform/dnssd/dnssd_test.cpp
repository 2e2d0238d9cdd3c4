#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"
#include "platform/dnssd/dnssd.hpp"

namespace tolvo::dnssd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakePrograms;
using testing::read_file;
using testing::wait_until;

const Service kService{.instance = "Tolvo 0a1b2c3d",
                       .type = "_tolvoprv._tcp",
                       .port = 8787,
                       .host = "tolvo-0a1b2c3d.local",
                       .addr = "10.77.0.2",
                       .txt = {"v=2", "t0=AAAAAAAA,BBBBBBBB"}};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

int pid_in(const fs::path& p) {
  try {
    return std::stoi(read_file(p));
  } catch (...) {
    return 0;
  }
}

// Stand-ins that write their arguments (one a line), environment and pid into the folder named
// by the file stem, then run until killed, or exit with the status in <stem>.exit when it exists.
// One that exits first waits (up to 5 s) for the pids of the stems in WAITFOR, so a test sees
// every stand-in it started, however slowly the machine starts them.
constexpr std::string_view kRecorder = R"sh(
d="$OUT/$STEM"; mkdir -p "$d"
printf '%s\n' "$@" > "$d/argv"
env > "$d/env"
echo $$ > "$d/pid.tmp" && mv "$d/pid.tmp" "$d/pid"
if [ -f "$d.exit" ]; then
  for w in $WAITFOR; do
    i=0; while [ ! -f "$OUT/$w/pid" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done
  done
  exit "$(cat "$d.exit")"
fi
exec sleep 600
)sh";

class Publish : public ::testing::Test {
 protected:
  void SetUp() override { fakes_.put_alone(); }
  // The children's environment: where to write, and a PATH that finds sleep.
  std::vector<std::string> env(const std::string& stem) const {
    return {"PATH=" + fakes_.path(), "OUT=" + out_.path().string(), "STEM=" + stem};
  }
  fs::path out(const std::string& name) const { return out_.path() / name; }

  FakePrograms fakes_;
  testing::TempDir out_{"dnssd-out"};
};

TEST_F(Publish, DnsSdRunsTheProxyRegistrationUntilTheContextEnds) {
  fakes_.add("dns-sd", kRecorder);
  auto ctx = Context::background().child();
  auto done = std::async(std::launch::async, [&] { return publish(ctx, kService, env("dns-sd")); });
  ASSERT_TRUE(wait_until([&] { return pid_in(out("dns-sd/pid")) > 0; }, 10s));
  EXPECT_EQ(lines(read_file(out("dns-sd/argv"))),
            (std::vector<std::string>{"-P", "Tolvo 0a1b2c3d", "_tolvoprv._tcp", "local", "8787", "tolvo-0a1b2c3d.local",
                                      "10.77.0.2", "v=2", "t0=AAAAAAAA,BBBBBBBB"}));
  auto seen = lines(read_file(out("dns-sd/env")));
  for (const auto& e : env("dns-sd")) EXPECT_THAT(seen, ::testing::Contains(e));
  EXPECT_THAT(seen, ::testing::Not(::testing::Contains(::testing::StartsWith("HOME="))));
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout) << "it ended on its own";
  ctx.cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_FALSE(testing::process_alive(pid_in(out("dns-sd/pid"))));
}

TEST_F(Publish, AvahiPublishesAddressAndServiceAndEndsWithEither) {
  fakes_.add("avahi-publish", R"(STEM="avahi$1"; WAITFOR="avahi-a avahi-s")"
                              "\n" + std::string(kRecorder));
  struct Case {
    const char* name;
    std::string exiting;  // the stem that exits, empty: none
    std::string status;
    std::string want;  // the failure's text, empty: success
  } cases[] = {
      {"the context ends", "", "", "dnssd: context canceled"},
      {"the service publisher fails", "avahi-s", "3", "dnssd: avahi-publish exited with status 3"},
      {"the address publisher stops cleanly", "avahi-a", "0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_.path() / "avahi-a");
    fs::remove_all(out_.path() / "avahi-s");
    fs::remove(out("avahi-a.exit"));
    fs::remove(out("avahi-s.exit"));
    std::string other = c.exiting == "avahi-a" ? "avahi-s" : "avahi-a";
    if (!c.exiting.empty()) testing::write_file(out(c.exiting + ".exit"), c.status);
    auto ctx = Context::background().child();
    auto done = std::async(std::launch::async, [&] { return publish(ctx, kService, env("")); });
    ASSERT_TRUE(wait_until([&] { return pid_in(out("avahi-a/pid")) > 0 && pid_in(out("avahi-s/pid")) > 0; }, 10s));
    if (c.exiting.empty()) ctx.cancel();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    auto st = done.get();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message().substr(0, c.want.size()), c.want);
    }
    EXPECT_FALSE(testing::process_alive(pid_in(out(other + "/pid")))) << "the other publisher is left running";
    EXPECT_EQ(lines(read_file(out("avahi-a/argv"))),
              (std::vector<std::string>{"-a", "-R", "tolvo-0a1b2c3d.local", "10.77.0.2"}));
    if (c.exiting != "avahi-a" || fs::exists(out("avahi-s/argv"))) {
      EXPECT_EQ(lines(read_file(out("avahi-s/argv"))),
                (std::vector<std::string>{"-s", "-H", "tolvo-0a1b2c3d.local", "Tolvo 0a1b2c3d", "_tolvoprv._tcp",
                                          "8787", "v=2", "t0=AAAAAAAA,BBBBBBBB"}));
    }
  }
}

TEST_F(Publish, NoPublisherFailsAtOnce) {
  auto st = publish(Context::background(), kService, env(""));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("dnssd: "));
}

}  // namespace
}  // namespace tolvo::dnssd
