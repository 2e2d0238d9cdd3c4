// The serve wiring's task runner: a failure escaping a guarded background task is recorded
// as a report and then ends the process.
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/tolvo/serve_tasks.hpp"
#include "internal/diag/diag.hpp"
#include "lib/crypto/crypto.hpp"
#include "tests/harness.hpp"

namespace tolvo::cli {
namespace {

using namespace std::chrono_literals;

TEST(Tasks, FailureInAGuardedTaskIsRecordedAndEndsTheProcess) {
  test::TempDir data("tolvo-tasks");
  EXPECT_DEATH(
      {
        auto rec = diag::start(data.path(), "0.21.0");
        if (!rec) std::exit(3);
        TaskGroup t{run_guarded};
        t.start("sweep", [] { throw std::runtime_error("sweep went wrong"); });
        t.join();
        std::exit(0);  // not reached when the failure ends the process
      },
      "");
  size_t reports = 0;
  for (auto& e : std::filesystem::directory_iterator(data.path() / "diagnostics")) {
    auto n = e.path().filename().string();
    if (n.size() == 21 && n.ends_with(".json")) ++reports;
  }
  EXPECT_EQ(reports, 1u);
}

TEST(Tasks, EveryRunsUntilTheContextEnds) {
  auto ctx = Context::background().child();
  std::atomic<int> runs{0};
  TaskGroup t{run_guarded};
  t.start("tick", [&] { every(ctx, 10ms, [&] { ++runs; }); });
  tolvo::testing::wait_until([&] { return runs >= 3; }, 5s, 5ms);
  ctx.cancel();
  t.join();  // returns only because the task noticed the end
  EXPECT_GE(runs.load(), 3);
}

// Log lines written to a temporary file.
struct Lines {
  tolvo::testing::LogFile file{log::Level::Debug};
  log::Logger& log = *file.logger();
  std::string last;  // the last whole line read
  size_t read = 0;
  // The lines written since the last call, each as "LEVEL msg" (msg as written, quotes and all).
  std::vector<std::string> take() {
    std::string all = file.text().substr(read);
    read += all.size();
    std::vector<std::string> got;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line); last = line) {
      auto lv = line.find("level=") + 6, msg = line.find("msg=") + 4;
      auto msg_end = line[msg] == '"' ? line.find('"', msg + 1) + 1 : line.find(' ', msg);
      got.push_back(line.substr(lv, line.find(' ', lv) - lv) + " " + line.substr(msg, msg_end - msg));
    }
    return got;
  }
};

TEST(AccountWatch, TellsAMissingAccountAtOnceThenSparinglyAndItsArrivalOnce) {
  using namespace std::chrono_literals;
  const std::string missing = "ERROR \"host: no account, so the relay cannot be joined yet\"";
  const std::string found = "INFO \"host: account found, joining the relay\"";
  struct Step {
    bool present;
    std::chrono::seconds at;
    std::vector<std::string> want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  for (const auto& c : std::vector<Case>{
           {"missing from the start",
            {{false, 0s, {missing}},
             {false, 3s, {}},
             {false, 599s, {}},
             {false, 600s, {missing}},
             {false, 603s, {}},
             {true, 606s, {found}},
             {true, 609s, {}},
             // A later loss is told again at once, and so is the next arrival.
             {false, 612s, {missing}},
             {false, 615s, {}},
             {true, 618s, {found}}}},
           {"present from the start", {{true, 0s, {}}, {true, 3s, {}}, {false, 6s, {missing}}}},
       }) {
    Lines lines;
    AccountWatch w("/data", lines.log);
    auto t0 = AccountWatch::Clock::now();
    for (const auto& s : c.steps) {
      w.pass(s.present, t0 + s.at);
      EXPECT_EQ(lines.take(), s.want) << c.name << " at " << s.at.count() << " s";
    }
  }
  // The missing line names the file and the fix.
  Lines lines;
  AccountWatch("/data", lines.log).pass(false, AccountWatch::Clock::now());
  lines.take();
  EXPECT_NE(lines.last.find(" file=/data/account.json fix=\"add this computer from the Mac's companion, or copy "
                             "account.json from the Mac's tolvo folder\""),
            std::string::npos)
      << lines.last;
}

TEST(AccountWatch, PassesAtOnceThenEveryPeriodUntilTheEnd) {
  Lines lines;
  auto ctx = Context::background().child();
  std::atomic<int> passes{0};
  TaskGroup t{run_guarded};
  t.start("account", [&] { watch_account(ctx, "/data", lines.log, 10ms, [&] { return ++passes > 2; }); });
  tolvo::testing::wait_until([&] { return passes >= 4; }, 5s, 5ms);
  ctx.cancel();
  t.join();
  EXPECT_GE(passes.load(), 4);
  auto got = lines.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "INFO \"host: account found, joining the relay\"");
}

pair::Device phone(std::string e2e, std::string role, bool trusted = false, bool guest = false) {
  pair::Device d;
  d.e2e = std::move(e2e);
  d.role = std::move(role);
  d.trusted = trusted;
  if (guest) d.guest = pair::Guest{{"p1"}, {}, "watch", pair::Clock::time_point(std::chrono::seconds(1900000000))};
  return d;
}

TEST(Grants, OnePerPhoneThatMayFindTheMac) {
  EXPECT_TRUE(grants_of({}).empty());
  auto got = grants_of({phone("K1", "owner"), phone("", "member"), phone("K3", "owner", /*trusted=*/true),
                        phone("K4", "guest", false, /*guest=*/true), phone("K5", "member")});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].e2e, "K1");
  EXPECT_TRUE(got[0].ends.unset());
  EXPECT_EQ(got[1].e2e, "K4");
  EXPECT_EQ(got[1].role, "guest");
  EXPECT_EQ(timefmt::rfc3339(got[1].ends), "2030-03-17T17:46:40Z");
  EXPECT_EQ(got[2].e2e, "K5");
  EXPECT_TRUE(got[2].ends.unset());
  for (const Grant& g : got) EXPECT_FALSE(g.trusted);
}

// On a Mac the hook reads the files again: a phone another process pairs counts at the next call.
TEST(Grants, HookFollowsThePairingFiles) {
  test::TempDir data("tolvo-grants");
  auto keeper = pair::Keeper::load(data.path(), "");
  auto other = pair::Keeper::load(data.path(), "");  // the command line, in another process
  ASSERT_TRUE(keeper && other);
  auto grants = discovery_grants(*keeper, /*host=*/false);
  ASSERT_TRUE(grants);
  EXPECT_TRUE(grants().empty());
  auto added = (*other)->device_store().add_device("Ann", "member");
  ASSERT_TRUE(added);
  ASSERT_TRUE((*other)->device_store().set_e2e(added->device.id, crypto::base64_encode(std::string(32, 'k'))));
  auto got = grants();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].role, "member");
  ASSERT_TRUE((*other)->device_store().revoke_id(added->device.id));
  EXPECT_TRUE(grants().empty());
  EXPECT_FALSE(discovery_grants(*keeper, /*host=*/true)) << "no grants on a host";
}

}  // namespace
}  // namespace tolvo::cli
