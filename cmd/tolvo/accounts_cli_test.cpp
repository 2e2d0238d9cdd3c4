// Runs the built `tolvo signin` and `tolvo accounts take` on a fresh data folder, with stand-in
// tool commands first on PATH, as the Mac that added this computer runs them over SSH.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/accounts/store.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace fs = std::filesystem;
using namespace tolvo;
using namespace std::chrono_literals;
using tolvo::testing::read_file;
using tolvo::testing::write_file;

namespace {

const std::string kSigninUsage = "usage: tolvo signin [claude|codex|grok|cursor|gemini] < requests\n";
const std::string kTakeUsage = "usage: tolvo accounts take [--replace] < bundle.json\n";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
  if (at < text.size()) out.push_back(text.substr(at));
  return out;
}

std::string states(const std::string& out) {
  std::string s;
  for (const auto& line : lines_of(out)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    s += (s.empty() ? "" : " ") + (j.is_object() ? j.value("state", "?") : "<" + line + ">");
  }
  return s;
}

// A computer with a home, a data folder and stand-ins for Codex (a device code, signed in once
// the test drops the file "go") and Claude Code (a code typed into its terminal).
struct Computer {
  tolvo::testing::TempDir root;
  tolvo::testing::FakePrograms bin;
  fs::path home = root.path() / "home";
  fs::path data = root.path() / "data";

  Computer() {
    fs::create_directories(home);
    const std::string go = (root.path() / "go").string();
    bin.add("codex", R"(h="${CODEX_HOME:-$HOME/.codex}"
if [ "$1 $2" = "login status" ]; then [ -f "$h/auth.json" ] && echo "Logged in using ChatGPT"; exit 0; fi
echo "Open https://auth.openai.com/codex/device and enter this one-time code ABCD-1234"
while [ ! -e )" + go + R"( ]; do sleep 0.05; done
sleep 0.3; mkdir -p "$h"; echo '{"tokens":{}}' > "$h/auth.json"
)");
    bin.add("claude", R"(h="${CLAUDE_CONFIG_DIR:-$HOME/.claude}"
if [ "$1 $2" = "auth status" ]; then
  if [ -f "$h/.credentials.json" ]; then echo '{"loggedIn":true,"authMethod":"claude.ai"}'; else echo '{"loggedIn":false}'; fi
  exit 0
fi
echo "Browser didn't open? Use https://claude.ai/oauth/authorize?code=true"
while read -r code; do
  if [ "$code" = "GOOD" ]; then mkdir -p "$h"; echo '{}' > "$h/.credentials.json"; echo "Login successful"; exit 0; fi
  echo "Invalid code"
done
)");
  }
  std::vector<std::string> env() const {
    return {"HOME=" + home.string(), "TOLVO_DIR=" + data.string(), "PATH=" + bin.path()};
  }
  proc::Spec spec(const std::vector<std::string>& args) const {
    proc::Spec s{.env = env(), .inherit_env = false};
    s.argv = {tolvo::testing::tolvo_binary().string()};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    return s;
  }
  proc::Output run(const std::vector<std::string>& args, std::string_view input = {}) const {
    auto out = proc::run(Context::background().with_timeout(30s), spec(args), input);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : proc::Output{};
  }
  void go() const { write_file(root.path() / "go", ""); }
};

// A running `tolvo signin <tool>` whose input the test writes line by line.
struct Running {
  proc::Child child;
  std::string buf;

  static Running start(const Computer& c, const std::string& tool) {
    proc::Spec s = c.spec({"signin", tool});
    s.in = proc::Stdio::Pipe;
    auto child = proc::Child::start(s);
    if (!child) throw std::runtime_error(child.error().message());
    return Running{std::move(*child), {}};
  }
  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(child.stdin_fd(), l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The next output line, or "" when none came within the time.
  std::string next(std::chrono::milliseconds within = 15s) {
    auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{child.stdout_fd(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      ssize_t n = ::read(child.stdout_fd(), chunk, sizeof chunk);
      if (n <= 0) return "";
      buf.append(chunk, static_cast<size_t>(n));
    }
  }
  // The state of the next line that has one other than skip.
  std::string next_state(const std::string& skip = "") {
    for (;;) {
      std::string line = next();
      if (line.empty()) return "";
      auto j = nlohmann::json::parse(line, nullptr, false);
      std::string s = j.is_object() ? j.value("state", "") : "";
      if (s != skip) return s;
    }
  }
  int exit_code() {
    auto e = child.wait_for(15s);
    return e && *e ? (*e)->code : -99;
  }
};

}  // namespace

TEST(Signin, LinesAndStatuses) {
  const std::string long_label(16384 - 13, 'a');  // with {"label":""} and the newline: 16384 bytes
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string states;  // the "state" of each output line
    std::string err;
  } cases[] = {
      {{"signin", "Claude"}, "{}\n", 1, "", kSigninUsage},
      {{"signin", "codex", "now"}, "{}\n", 1, "", kSigninUsage},
      {{"signin", "zed"}, "{}\n", 1, "", kSigninUsage},
      {{"signin", "codex"}, "", 1, "failed", ""},
      {{"signin", "codex"}, "\n{}\n", 1, "failed", ""},
      {{"signin", "codex"}, "[]\n", 1, "failed", ""},
      {{"signin", "codex"}, R"({"label":7})" "\n", 1, "failed", ""},
      {{"signin", "codex"}, R"({"label":")" + long_label + "a\"}\n", 1, "failed", ""},
      // The longest line that fits; the end of the input then stops the sign-in.
      {{"signin", "codex"}, R"({"label":")" + long_label + "\"}\n", 1, "starting show-link canceled", ""},
      // "cancel" counts only after the first line; a code nobody waits for prints nothing.
      {{"signin", "codex"}, R"({"label":"x","cancel":true})" "\n" R"({"code":"ABCD"})" "\n", 1,
       "starting show-link canceled", ""},
      {{"signin", "codex"}, "{}\n{\"cancel\":true}\n", 1, "starting show-link canceled", ""},
      {{"signin", "gemini"}, "{}\n", 1, "starting failed", ""},
  };
  Computer c;
  for (auto& k : cases) {
    std::string label = k.args.back() + " <" + k.input.substr(0, 40) + ">";
    auto r = c.run(k.args, k.input);
    EXPECT_EQ(r.exit.code, k.code) << label;
    EXPECT_EQ(states(r.out), k.states) << label << "\n" << r.out;
    EXPECT_EQ(r.err, k.err) << label;
    if (k.states == "failed") {
      EXPECT_EQ(r.out, "{\"tool\":\"" + k.args[1] +
                           R"(","state":"failed","message":"The sign-in to start was not readable.","error":"bad_request"})"
                           "\n")
          << label;
    }
  }
  // Gemini is not installed here: the start's own refusal, pointing at the Mac.
  auto r = c.run({"signin", "gemini"}, "{}\n");
  auto last = nlohmann::json::parse(lines_of(r.out).back());
  EXPECT_EQ(last["error"], "not_installed");
  EXPECT_NE(last["message"].get<std::string>().find("on the Mac that added this computer"), std::string::npos);

  auto list = c.run({"signin"});
  EXPECT_EQ(list.exit.code, 0) << list.err;
  ASSERT_EQ(lines_of(list.out).size(), 1u) << list.out;
  auto tools = nlohmann::ordered_json::parse(list.out)["tools"];
  ASSERT_EQ(tools.size(), 5u);
  EXPECT_EQ(tools[1].dump(), R"({"tool":"codex","installed":true,"headless":true,"signedIn":false,"lands":"own"})");
  EXPECT_EQ(tools[4]["installed"], false);

  // The list needs no data folder: without HOME and TOLVO_DIR none can be found.
  proc::Spec s = c.spec({"signin"});
  s.env = {"PATH=" + c.bin.path()};
  auto bare = proc::run(Context::background().with_timeout(30s), s);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->exit.code, 0) << bare->err;
  EXPECT_EQ(nlohmann::json::parse(bare->out)["tools"].size(), 5u) << bare->out;
  s.argv.push_back("codex");
  auto no_folder = proc::run(Context::background().with_timeout(30s), s, "{}\n");
  ASSERT_TRUE(no_folder);
  EXPECT_EQ(no_folder->exit.code, 1);
  EXPECT_EQ(no_folder->out, "");
  EXPECT_FALSE(no_folder->err.empty());
}

TEST(Signin, ACodeTypedInSignsInAndTheSecondOfATwoIsBusy) {
  Computer c;
  auto a = Running::start(c, "claude");
  a.send(R"({"label":"Work"})");
  EXPECT_EQ(a.next_state(), "starting");
  EXPECT_EQ(a.next_state(), "waiting-for-code");

  // Another process signing the same tool in is refused while the first runs.
  auto busy = c.run({"signin", "claude"}, "{}\n");
  EXPECT_EQ(busy.exit.code, 1);
  EXPECT_EQ(busy.err, "");
  EXPECT_EQ(nlohmann::json::parse(lines_of(busy.out).back())["error"], "busy") << busy.out;

  a.send(R"({"code":"  GOOD  "})");
  EXPECT_EQ(a.next_state("verifying"), "done");
  EXPECT_EQ(a.exit_code(), 0);  // its input is still open
  EXPECT_TRUE(fs::exists(c.home / ".claude" / ".credentials.json"));
}

TEST(Signin, TwoCodexSignInsAtOnce) {
  Computer c;
  auto first = Running::start(c, "codex");
  auto second = Running::start(c, "codex");
  first.send("{}");
  EXPECT_EQ(first.next_state(), "starting");
  EXPECT_EQ(first.next_state(), "show-link");
  second.send("{}");
  EXPECT_EQ(second.next(), R"({"tool":"codex","state":"starting"})");
  EXPECT_EQ(second.next(), R"({"tool":"codex","state":"failed","message":"Codex is signing in on this computer )"
                           R"(already. Finish or stop that sign-in first.","error":"busy"})");
  EXPECT_EQ(second.exit_code(), 1);

  c.go();
  EXPECT_EQ(first.next_state("verifying"), "done");
  EXPECT_EQ(first.exit_code(), 0);
  EXPECT_TRUE(fs::exists(c.home / ".codex" / "auth.json"));
}

TEST(Signin, EndSignalsAndAGoneReaderStopTheSignIn) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    Computer c;
    auto r = Running::start(c, "codex");
    r.send("{}");
    EXPECT_EQ(r.next_state(), "starting");
    EXPECT_EQ(r.next_state(), "show-link");
    ASSERT_TRUE(r.child.signal(sig));
    std::string last;
    for (std::string line; !(line = r.next()).empty();) last = line;
    EXPECT_EQ(last, R"({"tool":"codex","state":"failed","lands":"own","message":"This computer stopped the sign-in. )"
                    R"(Try again."})")
        << sig;
    EXPECT_EQ(r.exit_code(), 1) << sig;
  }
  {
    // Still waiting for the start request: a signal ends it as it ends any program.
    Computer c;
    auto r = Running::start(c, "codex");
    ASSERT_TRUE(r.child.signal(SIGTERM));
    auto e = r.child.wait_for(15s);
    ASSERT_TRUE(e && *e);
    EXPECT_EQ((*e)->signal, SIGTERM);
  }
  // Nobody reads the states any more: the next change cannot be written, so the sign-in stops.
  Computer c;
  auto r = Running::start(c, "claude");
  r.send("{}");
  EXPECT_EQ(r.next_state(), "starting");
  EXPECT_EQ(r.next_state(), "waiting-for-code");
  auto fds = r.child.release_pipes();
  ::close(fds[1]);
  ASSERT_EQ(::write(fds[0], "{\"code\":\"GOOD\"}\n", 16), 16);
  EXPECT_EQ(r.exit_code(), 1);
  char err[256];
  EXPECT_EQ(::read(fds[2], err, sizeof err), 0);  // nothing on standard error
  ::close(fds[0]);
  ::close(fds[2]);
}

namespace {

std::string bundle(const std::string& provider, const std::string& kind, const std::string& label,
                   const std::string& payload) {
  nlohmann::ordered_json j;
  j["provider"] = provider;
  j["kind"] = kind;
  j["label"] = label;
  j["payload"] = crypto::base64_encode(payload);
  return j.dump();
}

std::string key_bundle(const std::string& label) { return bundle("codex", "apikey", label, "sk-test-" + label); }

}  // namespace

TEST(AccountsTake, LinesAndStatuses) {
  Computer c;
  write_file(c.home / ".config" / "cursor" / "auth.json", R"({"accessToken":"old","refreshToken":"old"})");
  const std::string cursor = bundle("cursor", "login", "C", R"({"accessToken":"a1","refreshToken":"r1"})");
  std::string exact = key_bundle("Exact");
  exact += std::string(262144 - exact.size(), ' ');
  const std::string none = "{\"error\":\"No account came on the input.\"}\n";
  const std::string broken = "{\"error\":\"The account did not arrive whole.\"}\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;  // "*" for a kept account
    std::string err;
  } cases[] = {
      {{"accounts"}, "", "", kTakeUsage},
      {{"accounts", "take", "--replace", "extra"}, key_bundle("A"), "", kTakeUsage},
      {{"accounts", "take", "-replace"}, key_bundle("A"), "", kTakeUsage},
      {{"accounts", "--replace"}, key_bundle("A"), "", kTakeUsage},
      {{"accounts", "give"}, key_bundle("A"), "", kTakeUsage},
      {{"accounts", "take"}, "", none, ""},
      {{"accounts", "take"}, exact + " ", none, ""},
      {{"accounts", "take"}, "not json", broken, ""},
      {{"accounts", "take"}, R"({"provider":"codex","payload":"%%"})", broken, ""},
      {{"accounts", "take"}, R"({"provider":1})", broken, ""},
      {{"accounts", "take"}, bundle("codex", "apikey", "K", ""),
       "{\"error\":\"The account came without a usable key.\"}\n", ""},
      {{"accounts", "take"}, bundle("zed", "login", "Z", "{}"),
       "{\"error\":\"This computer does not take a zed sign-in.\"}\n", ""},
      {{"accounts", "take"}, cursor,
       "{\"code\":\"replaces_login\",\"error\":\"This replaces the Cursor sign-in on this computer. Copy it again "
       "with replace to go ahead.\"}\n",
       ""},
      {{"accounts", "take", "--replace"}, cursor, "*", ""},
      {{"accounts", "take"}, exact, "*", ""},
  };
  for (auto& k : cases) {
    std::string label = k.args.back() + " <" + k.input.substr(0, 60) + ">";
    auto r = c.run(k.args, k.input);
    EXPECT_EQ(r.err, k.err) << label;
    if (k.out != "*") {
      EXPECT_EQ(r.exit.code, 1) << label;
      EXPECT_EQ(r.out, k.out) << label;
      continue;
    }
    EXPECT_EQ(r.exit.code, 0) << label << r.out;
    ASSERT_EQ(lines_of(r.out).size(), 1u) << label;
    EXPECT_TRUE(r.out.ends_with("}}\n")) << r.out;
    auto a = nlohmann::ordered_json::parse(r.out)["account"];
    std::vector<std::string> keys;
    for (auto& [key, v] : a.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "label", "provider"})) << r.out;
  }
  EXPECT_NE(read_file(c.home / ".config" / "cursor" / "auth.json").find("a1"), std::string::npos);
}

// Copies arrive while another process adds and relabels accounts: every change stays.
TEST(AccountsTake, CopiesAndOtherChangesAllStay) {
  Computer c;
  constexpr int kTakes = 12;
  std::vector<std::string> taken;
  std::atomic<bool> over = false;
  std::jthread taker([&] {
    for (int i = 0; i < kTakes; ++i) {
      auto r = c.run(i % 2 ? std::vector<std::string>{"accounts", "take", "--replace"}
                           : std::vector<std::string>{"accounts", "take"},
                     key_bundle("Copy " + std::to_string(i)));
      EXPECT_EQ(r.exit.code, 0) << r.out << r.err;
      auto j = nlohmann::json::parse(r.out, nullptr, false);
      if (j.is_object()) taken.push_back(j["account"]["id"]);
    }
    over = true;
  });
  auto store = accounts::Store::open(c.data, {.user_home = c.home.string()});
  std::map<std::string, std::string> mine;  // id -> its last label
  for (int i = 0; !over || i < 2; ++i) {
    auto a = store->add({.provider = "claude", .label = "Mine " + std::to_string(i), .kind = "login", .fresh = true});
    ASSERT_TRUE(a) << a.error().message();
    auto renamed = store->set_label(a->id, "Renamed " + std::to_string(i));
    ASSERT_TRUE(renamed) << renamed.error().message();
    mine[a->id] = renamed->label;
    std::this_thread::sleep_for(10ms);
  }
  taker.join();
  ASSERT_EQ(taken.size(), static_cast<size_t>(kTakes));

  auto file = nlohmann::json::parse(read_file(c.data / "accounts.json"), nullptr, false);
  ASSERT_FALSE(file.is_discarded());
  auto fresh = accounts::Store::open(c.data, {.user_home = c.home.string()});
  for (const auto& id : taken) EXPECT_TRUE(fresh->get(id)) << id;
  for (const auto& [id, label] : mine) {
    auto a = fresh->get(id);
    ASSERT_TRUE(a) << id;
    EXPECT_EQ(a->label, label);
  }
  EXPECT_EQ(fresh->list().size(), taken.size() + mine.size());
}
