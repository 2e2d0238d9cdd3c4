// The computers card's records and words, with no display: decoding, lines, the form's body,
// the agent and account requests, the replace question, sign-in pages, steps and codes.
#include <gtest/gtest.h>

#include "Tolvo_Companion/core/hosts/card.hpp"
#include "Tolvo_Companion/core/hosts/records.hpp"
#include "Tolvo_Companion/core/hosts/setup.hpp"
#include "Tolvo_Companion/core/hosts/signin.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;

CompanionHost host(json extra) {
  json row = {{"target", "build"}, {"name", "Build"}, {"computerId", "c1"}};
  row.update(extra);
  auto h = CompanionHost::read(row);
  EXPECT_TRUE(h) << row.dump();
  return h ? *h : CompanionHost{};
}

TEST(HostRecords, LinesOfAComputer) {
  const std::pair<json, std::string> cases[] = {
      {{{"address", "10.0.0.5"}, {"user", "dev"}, {"port", 2222}, {"os", "darwin"}, {"arch", "arm64"}},
       "dev@10.0.0.5:2222 \u00b7 macOS arm64"},
      {{{"address", ""}, {"user", "dev"}, {"arch", ""}, {"terminalOnly", true}}, "build \u00b7 Linux \u00b7 Terminal only"},
      {{{"address", "box"}, {"port", 22}, {"os", "Darwin"}}, "box \u00b7 Linux"},
      {{{"address", "box"}, {"port", 0}, {"os", "other"}, {"terminalOnly", false}}, "box \u00b7 Another system"},
      {{{"address", "box"}, {"user", ""}, {"os", "freebsd"}, {"arch", "amd64"}}, "box \u00b7 FreeBSD amd64"},
  };
  for (const auto& [row, line] : cases) EXPECT_EQ(host(row).line(), line) << row.dump();

  // Strict: a required member missing, or any member of another type, fails the row.
  EXPECT_FALSE(CompanionHost::read(json{{"target", "t"}, {"name", "n"}}));
  EXPECT_FALSE(CompanionHost::read(json{{"target", "t"}, {"name", "n"}, {"computerId", "c"}, {"port", "22"}}));
  EXPECT_TRUE(CompanionHost::read(json{{"target", "t"}, {"name", "n"}, {"computerId", "c"}, {"port", nullptr}}));
}

TEST(HostRecords, BridgeAndDockerLines) {
  using L = std::optional<std::string>;
  EXPECT_EQ(HostBridge::line(L("  0.21.0\t"), false, "0.22.0", false), L("Bridge 0.21.0"));
  EXPECT_EQ(HostBridge::line(L("   "), false, "0.22.0", false), std::nullopt);
  EXPECT_EQ(HostBridge::line(std::nullopt, true, "", false), L("Its bridge is an older version."));
  EXPECT_EQ(HostBridge::line(L("0.20.0"), true, "0.22.0", false), L("Its bridge is 0.20.0. This Mac has 0.22.0."));
  EXPECT_EQ(HostBridge::line(L("0.20.0"), true, "0.22.0", true), std::nullopt);
  EXPECT_EQ(host({{"version", "0.2"}, {"terminalOnly", true}}).bridge_line("0.3"), std::nullopt);
  EXPECT_EQ(HostBridge::help(""),
            "Puts this Mac's bridge there in place of the older one, the way Add put it there, and starts it again. No "
            "agent is installed and no account is copied; its sessions, accounts and keys stay.");
  EXPECT_EQ(HostBridge::help("0.22.0").substr(0, 33), "Puts this Mac's bridge, 0.22.0, t");

  const std::tuple<L, L, std::string> docker[] = {
      {std::nullopt, std::nullopt, "Sandboxes: not checked yet."},
      {L(""), L("darwin"), "Sandboxes: not checked yet."},
      {L("Ready"), std::nullopt, "Sandboxes: not checked yet."},
      {L("ready"), std::nullopt, "Sandboxes: Docker is ready."},
      {L("unsupported"), L("darwin"), "Sandboxes on a Mac run under its own Tolvo Companion."},
      {L("unsupported"), L("freebsd"), "Sandboxes need Linux or macOS; this system has no Docker."},
      {L("unsupported"), std::nullopt, "Sandboxes need Linux or macOS; this system has no Docker."},
  };
  for (const auto& [state, os, text] : docker) EXPECT_EQ(HostDocker::line(state, os), text);
}

TEST(HostRecords, FoundAndSandboxDecoding) {
  json found = {{"os", "linux"}, {"arch", "amd64"}, {"fingerprint", "SHA256:x"}, {"agents", json::array()},
                {"companion", false}};
  EXPECT_TRUE(ComputerFound::read(found));
  for (auto [key, value] : std::vector<std::pair<std::string, json>>{{"agents", nullptr}, {"agents", {1}}, {"confirm", "yes"}}) {
    json odd = found;
    odd[key] = value;
    EXPECT_FALSE(ComputerFound::read(odd)) << key;
  }
  json no_companion = found;
  no_companion.erase("companion");
  EXPECT_FALSE(ComputerFound::read(no_companion));

  auto sb = HostSandbox::read(json{{"image", "ready"}, {"agents", nullptr}, {"download", 5}});
  ASSERT_TRUE(sb);
  EXPECT_FALSE(sb->agents);
  EXPECT_FALSE(HostSandbox::read(json{{"progress", "0.5"}}));
  EXPECT_FALSE(HostSandbox::read(json{{"agents", {{"claude", 1}}}}));
}

TEST(HostRecords, FormBody) {
  ComputerForm f;
  f.name = " \u00a0Lab\t";
  f.address = " box.local ";
  f.port = " 2222 ";
  f.user = "dev\n";
  f.secret = " pw ";
  EXPECT_EQ(f.body(), (json{{"name", "Lab"}, {"address", "box.local"}, {"port", 2222}, {"user", "dev\n"}, {"auth", "auto"},
                            {"terminalOnly", false}}));  // auto: no key, no leftover secret
  f.sign_in = ComputerForm::SignIn::password;
  EXPECT_EQ(f.body()["secret"], " pw ");
  EXPECT_FALSE(f.body().contains("key"));
  f.sign_in = ComputerForm::SignIn::key;
  f.key = "";
  f.secret = "";
  f.fingerprint = "SHA256:abc";
  auto b = f.body();
  EXPECT_EQ(b["key"], "");
  EXPECT_FALSE(b.contains("secret"));
  EXPECT_EQ(b["fingerprint"], "SHA256:abc");

  const std::pair<std::string, std::int64_t> ports[] = {{"", 0},     {"ssh", 0},  {"0", 0},       {" 22 ", 22},
                                                        {"-5", -5},  {"+7", 7},   {"+-7", 0},     {"2 2", 0},
                                                        {"99999999999999999999", 0}, {"65536", 65536}};
  for (const auto& [typed, sent] : ports) {
    f.port = typed;
    EXPECT_EQ(f.body()["port"], sent) << typed;
  }
  EXPECT_EQ(ComputerForm::sign_in_from("Auto"), std::nullopt);
  EXPECT_EQ(ComputerForm::sign_in_from(""), std::nullopt);
  EXPECT_EQ(ComputerForm::sign_in_from("key"), ComputerForm::SignIn::key);
}

TEST(HostSetupWords, AgentChoices) {
  using S = std::set<std::string>;
  using V = std::vector<std::string>;
  const HostAgentsThere bare{"linux", {}, false}, with_node{"linux", {}, true}, claude_there{"linux", {"claude"}, false};
  struct Case {
    S chosen;
    HostAgentsThere there;
    V sent;
  };
  const Case cases[] = {
      {S{}, bare, V{}},
      {{"claude", "grok"}, bare, {"node", "claude", "grok"}},
      {{"grok", "claude"}, with_node, {"claude", "grok"}},
      {{"node"}, bare, {"node"}},
      {{"node"}, with_node, V{}},
      {{"claude"}, claude_there, V{}},
      {{"claude", "grok"}, claude_there, {"grok"}},
      {{"gemini", "vim"}, bare, {"node", "gemini"}},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentChoice::request(c.chosen, c.there), c.sent);

  EXPECT_FALSE(AgentChoice::installs(std::string("Linux")));
  EXPECT_FALSE(AgentChoice::installs(std::string("freebsd")));
  EXPECT_FALSE(AgentChoice::installs(std::nullopt));
  EXPECT_TRUE(AgentChoice::installs(std::string("darwin")));
  EXPECT_EQ(AgentChoice::line({"linux", {"node", "vim"}, true}), "No coding agents there yet.");
  EXPECT_EQ(AgentChoice::line({"linux", {"codex", "claude"}, true}), "Agents there: Claude Code, Codex.");
  EXPECT_FALSE(AgentChoice::body("t", {"node"}, "").contains("password"));
  EXPECT_EQ(AgentChoice::body("t", {"node"}, " ")["password"], " ");
  EXPECT_EQ(HostAgent::title_of("node"), "Node.js");
  EXPECT_EQ(HostAgent::title_of("vim"), "Vim");
  // The install texts name the addresses the bridge fetches from.
  EXPECT_EQ(HostAgent::all()[0].how, "Installs with Anthropic's own installer, curl -fsSL https://claude.ai/install.sh | bash, into ~/.local/bin.");
  EXPECT_NE(HostAgent::node().how.find("from https://nodejs.org/dist, checked against nodejs.org's"), std::string::npos);

  auto there = HostAgentsThere::read(json{{"os", 5}, {"agents", {"claude", 3}}, {"node", "yes"}});
  EXPECT_EQ(there, (HostAgentsThere{std::nullopt, {}, false}));
}

CompanionAccount account(std::string id, std::string provider, std::string kind, bool portable = false) {
  CompanionAccount a;
  a.id = std::move(id);
  a.provider = std::move(provider);
  a.label = a.id;
  a.kind = std::move(kind);
  a.portable = portable;
  return a;
}

TEST(HostSetupWords, AccountCopiesAndTheReplaceQuestion) {
  std::vector<CompanionAccount> list = {account("c1", "claude", "login"), account("x1", "codex", "login"),
                                        account("x2", "codex", "login"), account("k1", "claude", "apikey")};
  using V = std::vector<std::string>;
  EXPECT_EQ(AccountCopy::request({"k1", "c1", "x1", "gone"}, list), (V{"x1", "k1"}));  // c1 needs its token
  list[0].portable = true;
  EXPECT_EQ(AccountCopy::request({"k1", "c1"}, list), (V{"c1", "k1"}));
  EXPECT_EQ(AccountCopy::body("t", {"a"}, false), (json{{"target", "t"}, {"accounts", {"a"}}}));
  EXPECT_EQ(AccountCopy::body("t", {"a"}, true)["replace"], true);
  EXPECT_EQ(AccountCopy::shared_notes({"x1", "x2"}, list).size(), 1u);
  auto cursor = AccountCopy::shared(account("u", "cursor", "login"));
  ASSERT_TRUE(cursor);
  EXPECT_TRUE(cursor->ends_with("so this becomes the other computer's Cursor sign-in."));
  EXPECT_EQ(AccountCopy::line(list[3]), "k1 \u00b7 Claude \u00b7 API key");

  auto answer = [](json results, json message) {
    json v = {{"steps", {"a"}}, {"results", results}};
    if (!message.is_null()) v["message"] = message;
    return AccountCopy::Answer::read(v);
  };
  json waits = {{{"id", "x1"}, {"copied", false}, {"code", "replaces_login"}},
                {{"id", "k1"}, {"copied", true}},
                {{"id", "x2"}, {"code", "replaces_login"}}};
  auto ask = ReplaceAsk::from(answer(waits, "  Replace the Codex sign-in?\n"), "t", "Lab", list);
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->question, "Replace the Codex sign-in?");
  EXPECT_EQ(ask->ids, (V{"x1", "x2"}));
  EXPECT_EQ(ask->id(), "t|x1,x2");
  EXPECT_EQ(ReplaceAsk::from(answer(waits, "   "), "t", "Lab", list)->question, "This replaces the Codex sign-in on Lab.");
  EXPECT_EQ(ReplaceAsk::from(answer(waits, nullptr), "t", "Lab", {})->question, "This replaces the Cursor sign-in on Lab.");
  EXPECT_FALSE(ReplaceAsk::from(answer({{{"id", "k1"}, {"copied", true}}}, nullptr), "t", "Lab", list));
  // One unreadable result empties the list, and says so.
  auto odd = answer({{{"id", "x1"}, {"code", "replaces_login"}}, {{"copied", true}}}, nullptr);
  EXPECT_TRUE(odd.results.empty());
  EXPECT_TRUE(odd.unreadable);
  EXPECT_EQ(odd.steps, V{"a"});

  EXPECT_EQ(SudoPurpose::for_agents({}).why("dev").substr(0, 41), "The agents' installers need a few tools, ");
  EXPECT_NE(SudoPurpose::for_agents({"curl", "unzip"}).why("dev").find("need curl, unzip, which"), std::string::npos);
  EXPECT_EQ(SudoPurpose::for_docker().button(), "Install Docker");
  SudoAsk a(host(json::object()), SudoPurpose::for_docker(), {}, {}), b(host(json::object()), SudoPurpose::for_docker(), {}, {});
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id.size(), 36u);
}

TEST(HostSignInWords, PagesStatesAndSteps) {
  using O = std::optional<std::string>;
  const std::pair<std::string, O> pages[] = {
      {"https://claude.ai/oauth?x=1", O("https://claude.ai/oauth?x=1")},
      {"HTTPS://claude.ai/", O("HTTPS://claude.ai/")},
      {"http://claude.ai/", std::nullopt},
      {"https://me@claude.ai/", std::nullopt},
      {"https://me:pw@claude.ai/", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://:443/", std::nullopt},
      {"https://claude.ai:443/x", O("https://claude.ai:443/x")},
      {"https://a b/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, page] : pages) EXPECT_EQ(HostSignIn::page(text), page) << text;
  EXPECT_EQ(HostSignIn::page_host("https://claude.ai:443/x?y"), "claude.ai");

  auto step = [](json v) { return HostSignInStep::of(HostSignInState::read(v)); };
  auto waiting = step({{"state", "show-link"}, {"url", "https://x.ai/a"}, {"code", " AB "}});
  EXPECT_EQ(waiting.kind, HostSignInStep::waiting);
  EXPECT_EQ(waiting.state.code, "AB");
  const std::pair<json, HostSignInStep> cases[] = {
      {{{"state", "show-link"}, {"url", "http://x.ai/a"}},
       HostSignInStep::fail_with("That computer did not give a sign-in page this Mac can open.")},
      {{{"state", " done\n"}}, HostSignInStep{HostSignInStep::done}},
      {{{"state", "starting"}}, HostSignInStep{HostSignInStep::starting}},
      {{{"state", "none"}}, HostSignInStep::fail_with("The sign-in stopped. Try again.")},
      {json::object(), HostSignInStep::fail_with("The sign-in stopped. Try again.")},
      {{{"state", "failed"}}, HostSignInStep::fail_with("The sign-in did not finish. Try again.")},
      {{{"state", "canceled"}, {"message", " Stopped there. "}}, HostSignInStep::fail_with("Stopped there.")},
      {{{"state", "Done"}}, HostSignInStep::fail_with("The sign-in stopped. Try again.")},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(step(v), want) << v.dump();
  EXPECT_TRUE(HostSignInState::read(json::object()).is_over());

  auto tool = HostSignInTool::read(json{{"tool", "codex"}});
  ASSERT_TRUE(tool);
  EXPECT_FALSE(tool->can_start());
  EXPECT_EQ(HostSignIn::line(*tool, std::nullopt), "Does not sign in from here.");
  EXPECT_FALSE(HostSignInTool::read(json{{"installed", true}}));
  auto own = *HostSignInTool::read(json{{"tool", "grok"}, {"installed", true}, {"headless", true}, {"lands", "own"}});
  EXPECT_TRUE(own.can_start());
  EXPECT_EQ(HostSignIn::line(own, HostSignInState{.state = "done"}), "Not signed in. Signs in as its own sign-in there.");
  EXPECT_EQ(HostSignIn::line(own, HostSignInState{.state = "verifying"}), "Signing in now");
  EXPECT_EQ(HostSignIn::title("vim"), "Vim");
  EXPECT_EQ(HostSignIn::result(HostSignInState{.lands = "account", .label = "Work"}, "codex", "Lab"),
            "Codex signed in on Lab as a new account, Work.");
  EXPECT_EQ(HostSignIn::body("t", "codex", std::nullopt), (json{{"target", "t"}, {"tool", "codex"}}));
  EXPECT_EQ(HostSignIn::body("t", "codex", std::string(""))["code"], "");
}

TEST(HostSignInWords, CleanCode) {
  using O = std::optional<std::string>;
  const std::pair<std::string, O> cases[] = {
      {std::string(1000, 'a'), O(std::string(1000, 'a'))},
      {std::string(1001, 'a'), std::nullopt},
      {std::string(998, 'a') + "\u00e9", O(std::string(998, 'a') + "\u00e9")},  // 1000 bytes
      {std::string(999, 'a') + "\u00e9", std::nullopt},                          // 1001 bytes
      {"\tAB-12\n", O("AB-12")},
      {"AB\t12", std::nullopt},
      {"AB\n12", std::nullopt},
      {"AB\u200b12", std::nullopt},
      {"AB\u2060", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(HostSignIn::clean_code(text), code) << text.substr(0, 12);
}

}  // namespace
}  // namespace tolvo::companion
