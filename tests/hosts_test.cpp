// The companion's computer routes and the phones' list through a running bridge, against a real
// sshd on loopback (as root its user is a throwaway account): test and confirm, add with a
// password, the row, GET /api/hosts, a revoked phone synced there, update and removal.
#include <signal.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/hosts/sshd_testing.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/testing/testing.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

using hosts::testing_sshd::Sshd;

const std::string kSecret(64, '7'), kOwner(64, 'a'), kMember(64, 'b');

json device(const std::string& id, const std::string& role, const std::string& token) {
  return {{"id", id}, {"name", "Phone " + id}, {"role", role}, {"keyHash", crypto::sha256_hex(token)},
          {"created", "2026-01-01T00:00:00Z"}};
}

struct Answer {
  int status = 0;
  json body;
  std::string raw;
  std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
  std::string message() const { return body.is_object() ? body.value("message", "") : ""; }
};

int remote_pid(const fs::path& home) {
  const std::string t(str::trim(read_file(home / ".config/tolvo/bridge.pid")));
  return t.empty() ? 0 : std::atoi(t.c_str());
}

std::set<std::string> keys_of(const json& o) {
  std::set<std::string> out;
  for (const auto& [k, v] : o.items()) out.insert(k);
  return out;
}

class Computers : public ::testing::Test {
 protected:
  void start(std::vector<std::string> env = {}) {
    write_file(data_.path() / "devices.json",
               json::array({device("own1", "owner", kOwner), device("mem1", "member", kMember)}).dump());
    env.push_back("TOLVO_TEST_CHANNEL_SECRET=" + kSecret);
    auto started = Bridge::start({.env = env, .dir = data_.path()});
    ASSERT_TRUE(started) << started.error().message();
    b_ = std::move(*started);
  }
  Answer call(const std::string& method, const std::string& path, const std::string& body, net::Headers h,
              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto r = b_->call(method, path, body, std::move(h), 0, timeout);
    if (!r) return {};
    return {r->status, json::parse(r->body, nullptr, false), r->body};
  }
  Answer local(const std::string& method, const std::string& path, const json& body = nullptr,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return call(method, path, body.is_null() ? "" : body.dump(), b_->local_headers(), timeout);
  }

  tolvo::testing::TempDir data_{"tolvo-hosts-data"};
  std::unique_ptr<Bridge> b_;
};

TEST_F(Computers, TheRoadThroughTheRoutes) {
  TOLVO_NEED_SSHD();
  tolvo::testing::FakePrograms bin{"tolvo-remote-bin"};
  fs::permissions(bin.dir(), fs::perms(0755));
  bin.add("sudo", "exit 0\n");
  bin.add("docker", "exit 1\n");
  bin.add("systemctl", "exit 1\n");  // no user systemd: the bridge there runs from cron
  bin.add("loginctl", "exit 1\n");
  bin.add("crontab",
          "f=\"$HOME/crontab.txt\"\nif [ \"$1\" = -l ]; then cat \"$f\" 2>/dev/null; else cat > \"$f\"; fi\n");
  int remote_port = 0;
  ::close(tolvo::testing::bind_loopback(0, &remote_port));
  Sshd sshd(bin.dir().string(), "TOLVO_ADDR=127.0.0.1:" + std::to_string(remote_port));
  ASSERT_EQ(sshd.why(), "");
  const fs::path home = sshd.home();
  const std::string other_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOtherKeyOfSomeoneElse other@box";
  write_file(home / ".ssh/authorized_keys", other_key + "\n");
  hosts::testing_sshd::sh("chown -R " + sshd.user() + " '" + home.string() + "/.ssh'");
  struct EndBridge {
    fs::path home;
    ~EndBridge() {
      if (int p = remote_pid(home); p > 0 && process_alive(p)) ::kill(p, SIGKILL);
    }
  } end_bridge{home};
  start();

  // The guard: the plain 404 without the key, and with the key behind a proxy header.
  auto bare = b_->call("GET", "/companion/hosts", "", {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 404);
  EXPECT_EQ(bare->body, "404 page not found\n");
  net::Headers in_query;
  EXPECT_EQ(b_->call("GET", "/companion/hosts?k=" + b_->local_key(), "", in_query)->status, 404);
  auto proxied = b_->local_headers();
  proxied.set("X-Forwarded-For", "10.0.0.1");
  EXPECT_EQ(b_->call("GET", "/companion/hosts", "", proxied)->status, 404);

  auto empty = local("GET", "/companion/hosts");
  ASSERT_EQ(empty.status, 200) << empty.raw;
  EXPECT_EQ(empty.body, (json{{"hosts", json::array()}, {"ssh", json::array()}, {"bridge", "0.21.0"}}));

  // Bodies the test and add refuse before anything runs.
  const std::pair<std::string, std::string> refused[] = {
      {"", "bad body"},
      {R"({"address": "127.0.0.1", "port": "22"})", "bad body"},
      {"{\"name\": \"" + std::string(9000, 'x') + "\"}", "bad body"},
      {R"({"name": "x"})", "Type the computer's host name or IP address."},
  };
  for (const auto& [body, message] : refused) {
    auto a = call("POST", "/companion/hosts/test", body, b_->local_headers());
    EXPECT_EQ(a.status, 400) << body.substr(0, 60);
    EXPECT_EQ(a.body, (json{{"error", "bad_request"}, {"message", message}, {"steps", json::array()}})) << a.raw;
  }

  const auto login = sshd.login();
  json spec = {{"name", "Lab box"},   {"address", "127.0.0.1"}, {"port", sshd.port()}, {"user", sshd.user()},
               {"auth", login.auth}, {"key", login.key},       {"secret", sshd.password()}};
  auto tested = local("POST", "/companion/hosts/test", spec, std::chrono::seconds(70));
  ASSERT_EQ(tested.status, 200) << tested.raw;
  EXPECT_TRUE(tested.body["confirm"].get<bool>());
  EXPECT_EQ(tested.body["fingerprint"], sshd.fingerprint());

  spec["fingerprint"] = tested.body["fingerprint"];
  auto added = local("POST", "/companion/hosts/add", spec, std::chrono::seconds(300));
  ASSERT_EQ(added.status, 200) << added.raw << "\n" << b_->err();
  const std::string target = sshd.user() + "@127.0.0.1:" + std::to_string(sshd.port());
  const json& row = added.body["host"];
  EXPECT_EQ(keys_of(row), (std::set<std::string>{"target", "name", "computerId", "arch", "os", "address", "port", "user",
                                                  "service", "docker", "terminalOnly", "version", "older"}));
  EXPECT_EQ(row["target"], target);
  EXPECT_EQ(row["name"], "Lab box");
  EXPECT_EQ(row["os"], "linux");
  EXPECT_EQ(row["port"], sshd.port());
  EXPECT_EQ(row["service"], "cron");
  EXPECT_EQ(row["version"], "0.21.0");
  EXPECT_EQ(row["older"], false);
  EXPECT_EQ(row["terminalOnly"], false);
  EXPECT_EQ(added.body["steps"].back(), "Added Lab box");
  // The key line goes in once, beside the others.
  const std::string pub = read_file(data_.path() / "ssh/id_ed25519.pub");
  EXPECT_EQ(read_file(home / ".ssh/authorized_keys"), other_key + "\n" + std::string(str::trim(pub)) + "\n");

  auto listed = local("GET", "/companion/hosts");
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.body["hosts"].size(), 1u);
  EXPECT_EQ(listed.body["hosts"][0], row);

  // The phones' list: the owner over the channel sees the computer and its shell; a member an
  // empty list; without the channel nobody.
  auto phones = call("GET", "/api/hosts", "", channel_headers(kSecret, kOwner));
  ASSERT_EQ(phones.status, 200) << phones.raw;
  ASSERT_EQ(phones.body["hosts"].size(), 1u);
  const json& ph = phones.body["hosts"][0];
  EXPECT_EQ(keys_of(ph), (std::set<std::string>{"computerId", "name", "e2e", "os"}));
  EXPECT_EQ(ph["computerId"], row["computerId"]);
  ASSERT_EQ(phones.body["shells"].size(), 1u);
  EXPECT_EQ(phones.body["shells"][0]["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(phones.body["shells"][0]["name"], "Lab box");
  // The SSH shells read the saved computer: one starts there, and ends with its removal below.
  const std::string hid = phones.body["shells"][0]["id"];
  auto shell = call("POST", "/api/hosts/" + hid + "/shells", "{}", channel_headers(kSecret, kOwner), std::chrono::seconds(30));
  ASSERT_EQ(shell.status, 200) << shell.raw;
  auto shells = call("GET", "/api/hosts/" + hid + "/shells", "", channel_headers(kSecret, kOwner));
  ASSERT_EQ(shells.status, 200) << shells.raw;
  EXPECT_EQ(shells.body["name"], "Lab box");
  if (!hosts::testing_sshd::leave_out("the live shell", hosts::testing_sshd::no_terminals())) {
    EXPECT_EQ(shells.body["shells"].size(), 1u) << shells.raw;  // a dead shell is not listed
  }
  auto member = call("GET", "/api/hosts", "", channel_headers(kSecret, kMember));
  EXPECT_EQ(member.status, 200);
  EXPECT_EQ(member.body, (json{{"hosts", json::array()}}));
  auto plain = call("GET", "/api/hosts", "", bearer_headers(kOwner));
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(plain.error(), "forbidden");

  // A revoked phone leaves the computer's trusted.json after the sync the change starts.
  const std::string member_hash = crypto::sha256_hex(kMember), owner_hash = crypto::sha256_hex(kOwner);
  ASSERT_NE(read_file(home / ".config/tolvo/trusted.json").find(member_hash), std::string::npos);
  auto revoked = call("POST", "/api/devices/revoke", json{{"id", "mem1"}}.dump(), channel_headers(kSecret, kOwner));
  ASSERT_EQ(revoked.status, 204) << revoked.raw;
  EXPECT_TRUE(wait_until([&] { return read_file(home / ".config/tolvo/trusted.json").find(member_hash) == std::string::npos; },
                         std::chrono::seconds(120)));
  EXPECT_NE(read_file(home / ".config/tolvo/trusted.json").find(owner_hash), std::string::npos);

  // What runs there, through the bridge there: its Docker state and version, its sandboxes' state,
  // its tools' sign-ins, and an account copy of an id this Mac does not know.
  auto checked = local("POST", "/companion/hosts/check", json{{"target", target}}, std::chrono::seconds(70));
  ASSERT_EQ(checked.status, 200) << checked.raw;
  EXPECT_EQ(checked.body, (json{{"docker", "stopped"}, {"version", "0.21.0"}, {"older", false}}));
  // The sandboxes' state as `tolvo sandbox status` there gives it: no container tool there, and
  // a claude without the sandbox tools.
  write_file(home / ".local/bin/claude", "#!/bin/sh\nexit 0\n", fs::perms(0755));
  auto sandbox = local("POST", "/companion/hosts/sandbox", json{{"target", target}, {"action", "status"}}, std::chrono::seconds(70));
  fs::remove(home / ".local/bin/claude");
  ASSERT_EQ(sandbox.status, 200) << sandbox.raw;
  EXPECT_EQ(sandbox.body, (json{{"sandbox", {{"runtime", ""}, {"image", ""}, {"progress", 0}, {"download", 0}, {"note", ""},
                                             {"agents", {{"claude", false}}}}}}));
  auto tools = local("POST", "/companion/hosts/signin/tools", json{{"target", target}}, std::chrono::seconds(70));
  ASSERT_EQ(tools.status, 200) << tools.raw;
  EXPECT_TRUE(tools.body["tools"].is_array());
  EXPECT_EQ(tools.body["signIns"], json::object());
  auto none = local("POST", "/companion/hosts/signin/state", json{{"target", target}, {"tool", " codex "}});
  EXPECT_EQ(none.body, (json{{"tool", "codex"}, {"state", "none"}}));
  auto node = local("POST", "/companion/hosts/signin", json{{"target", target}, {"tool", "node"}});
  EXPECT_EQ(node.status, 400);
  EXPECT_EQ(node.message(), "tool must be one of claude, codex, grok, cursor, gemini.");
  auto no_code = local("POST", "/companion/hosts/signin/code", json{{"target", target}, {"tool", "codex"}, {"code", "a\nb"}});
  EXPECT_EQ(no_code.status, 400);
  auto not_waiting = local("POST", "/companion/hosts/signin/code", json{{"target", target}, {"tool", "codex"}, {"code", "AB-12"}});
  EXPECT_EQ(not_waiting.status, 409);
  EXPECT_EQ(not_waiting.error(), "not_waiting");
  auto vim = local("POST", "/companion/hosts/agents", json{{"target", target}, {"agents", {"claude", "vim"}}});
  EXPECT_EQ(vim.status, 400);
  EXPECT_EQ(vim.message(), "agents names what to install: node, claude, codex, grok, cursor, gemini");
  auto copy = local("POST", "/companion/hosts/accounts",
                    json{{"target", target}, {"accounts", {"ABCDEF12", "ABCDEF12", std::string(40, 'x')}}});
  ASSERT_EQ(copy.status, 200) << copy.raw;
  EXPECT_EQ(copy.body["steps"], (json{"No account ABCDEF12 on this Mac", "No account " + std::string(16, 'x') + " on this Mac"}));
  EXPECT_EQ(copy.body["results"][0], (json{{"id", "ABCDEF12"}, {"copied", false}, {"code", "not_found"},
                                           {"message", "There is no such account."}}));
  EXPECT_EQ(local("POST", "/companion/hosts/accounts", json{{"target", target}, {"accounts", json::array()}}).status, 400);

  // Update: the version read again, the name kept.
  auto updated = local("POST", "/companion/hosts/update", json{{"target", "  " + target + " "}}, std::chrono::seconds(300));
  ASSERT_EQ(updated.status, 200) << updated.raw;
  EXPECT_EQ(updated.body["steps"].back(), "Updated the bridge on Lab box");
  EXPECT_EQ(updated.body["host"]["name"], "Lab box");
  EXPECT_EQ(updated.body["host"]["version"], "0.21.0");
  auto unknown = local("POST", "/companion/hosts/update", json{{"target", "nobody@nowhere"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, (json{{"error", "not_found"}, {"message", "This Mac did not add that computer."}}));

  // A sign-in relayed to this Mac: the bridge there gets a stand-in for its signin command that
  // waits for a code (and ends on a stop without a word of its own).
  fs::rename(home / ".local/bin/tolvo", home / ".local/bin/tolvo.real");
  write_file(home / ".local/bin/tolvo",
             "#!/bin/sh\n"
             "{ [ \"$1\" = signin ] && [ -n \"$2\" ]; } || exec \"$HOME/.local/bin/tolvo.real\" \"$@\"\n"
             "IFS= read -r label\n"
             "echo \"{\\\"tool\\\":\\\"$2\\\",\\\"state\\\":\\\"waiting-for-code\\\",\\\"paste\\\":true}\"\n"
             "IFS= read -r line\n"
             "case \"$line\" in *cancel*) exit 0 ;; esac\n"
             "printf '%s\\n' \"$line\" > \"$HOME/code.txt\"\n"
             "echo '{\"state\":\"verifying\"}'; sleep 1; echo '{\"state\":\"done\",\"accountId\":\"abcd1234\"}'\n",
             fs::perms(0755));
  hosts::testing_sshd::sh("chown " + sshd.user() + " '" + (home / ".local/bin/tolvo").string() + "'");
  auto ask = [&](const std::string& route, json body) {
    body["target"] = target;
    return local("POST", "/companion/hosts/signin" + route, body, std::chrono::seconds(60));
  };
  auto started = ask("", {{"tool", "codex"}, {"label", "Lab"}});
  ASSERT_EQ(started.status, 200) << started.raw;
  EXPECT_EQ(started.body, (json{{"tool", "codex"}, {"state", "waiting-for-code"}, {"paste", true}}));
  EXPECT_EQ(ask("", {{"tool", "codex"}}).body["state"], "waiting-for-code");  // the same run answers
  auto listing = ask("/tools", json::object());
  ASSERT_EQ(listing.status, 200) << listing.raw;
  EXPECT_EQ(listing.body["signIns"]["codex"]["state"], "waiting-for-code");
  auto coded = ask("/code", {{"tool", "codex"}, {"code", " AB-12 "}});
  ASSERT_EQ(coded.status, 200) << coded.raw;
  EXPECT_TRUE(wait_until([&] { return ask("/state", {{"tool", "codex"}}).body["state"] == "done"; }, std::chrono::seconds(30)));
  EXPECT_EQ(read_file(home / "code.txt"), "{\"code\":\"AB-12\"}\n");
  EXPECT_EQ(ask("/cancel", {{"tool", "codex"}}).body["state"], "done");
  EXPECT_EQ(ask("", {{"tool", "grok"}}).body["state"], "waiting-for-code");
  auto stopped = ask("/cancel", {{"tool", "grok"}});
  EXPECT_EQ(stopped.body, (json{{"tool", "grok"}, {"state", "canceled"}, {"message", "The sign-in was stopped."}}));

  // Removal: the bridge and its files gone there, the other key kept; a second removal is 404.
  int pid = remote_pid(home);
  auto removed = local("POST", "/companion/hosts/remove", json{{"target", target}}, std::chrono::seconds(130));
  ASSERT_EQ(removed.status, 204) << removed.raw;
  EXPECT_EQ(removed.raw, "");
  if (pid > 0) {
    EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, std::chrono::seconds(20)));
  }
  EXPECT_FALSE(fs::exists(home / ".local/bin/tolvo"));
  EXPECT_FALSE(fs::exists(home / ".config/tolvo/trusted.json"));
  EXPECT_EQ(read_file(home / ".ssh/authorized_keys"), other_key + "\n");
  EXPECT_EQ(local("POST", "/companion/hosts/remove", json{{"target", target}}).status, 404);
  EXPECT_EQ(call("GET", "/api/hosts/" + hid + "/shells", "", channel_headers(kSecret, kOwner)).status, 404);
  EXPECT_EQ(local("GET", "/companion/hosts").body["hosts"], json::array());

  // The password reached no log, no saved file and no leftover file.
  for (const auto& e : fs::recursive_directory_iterator(data_.path())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(read_file(e.path()).find(sshd.password()), std::string::npos) << e.path();
    EXPECT_FALSE(e.path().filename().string().starts_with(".askpass-")) << e.path();
  }
  EXPECT_EQ(b_->out().find(sshd.password()), std::string::npos);
  EXPECT_EQ(b_->err().find(sshd.password()), std::string::npos);
}

// The routes that name one saved computer share one guard and body reader.
TEST_F(Computers, NamedComputerRefusals) {
  start();
  const std::string paths[] = {"/companion/hosts/update",      "/companion/hosts/check",  "/companion/hosts/docker",
                               "/companion/hosts/sandbox",     "/companion/hosts/agents/look",
                               "/companion/hosts/agents",      "/companion/hosts/accounts",
                               "/companion/hosts/signin/tools", "/companion/hosts/signin",
                               "/companion/hosts/signin/state", "/companion/hosts/signin/code",
                               "/companion/hosts/signin/cancel"};
  for (const auto& p : paths) {
    EXPECT_EQ(b_->call("POST", p, "{}", {})->status, 404) << p;
    auto cut = call("POST", p, "{\"target\": \"" + std::string(5000, 'x') + "\"}", b_->local_headers());
    EXPECT_EQ(cut.status, 400) << p;
    EXPECT_EQ(cut.body, (json{{"error", "bad_request"}, {"message", "bad body"}})) << p;
    auto missing = call("POST", p, R"({"target": 7})", b_->local_headers());
    EXPECT_EQ(missing.status, 404) << p;
    EXPECT_EQ(missing.error(), "not_found") << p;
  }
}

// On a bridge that is itself a host every computer route answers hosts_off after the guard,
// and phones see no computers.
TEST_F(Computers, AHostKeepsNoComputers) {
  int port = free_port_pair();
  write_file(data_.path() / "devices.json", json::array({device("own1", "owner", kOwner)}).dump());
  auto started = Bridge::start({.args = {"serve", "--host", "--addr", "127.0.0.1:" + std::to_string(port)},
                                .env = {"TOLVO_TEST_CHANNEL_SECRET=" + kSecret},
                                .dir = data_.path()});
  ASSERT_TRUE(started) << started.error().message();
  b_ = std::move(*started);
  EXPECT_EQ(b_->call("GET", "/companion/hosts", "", {})->status, 404);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/companion/hosts"}, {"POST", "/companion/hosts/test"}, {"POST", "/companion/hosts/add"},
           {"POST", "/companion/hosts/remove"}, {"POST", "/companion/hosts/update"}, {"POST", "/companion/hosts/check"}}) {
    auto a = call(method, path, "{}", b_->local_headers());
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.body, (json{{"error", "hosts_off"}, {"message", "This bridge cannot add other computers."}})) << path;
  }
  auto phones = call("GET", "/api/hosts", "", channel_headers(kSecret, kOwner));
  EXPECT_EQ(phones.status, 200);
  EXPECT_EQ(phones.body, (json{{"hosts", json::array()}}));
}

}  // namespace
}  // namespace tolvo::test
