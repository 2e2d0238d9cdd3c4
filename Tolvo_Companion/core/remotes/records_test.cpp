#include <gtest/gtest.h>

#include "Tolvo_Companion/core/remotes/records.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;

TEST(CompanionRemote, Line) {
  struct Case {
    std::string protocol, host;
    std::int64_t port;
    std::optional<std::string> user;
    std::string line;
  };
  const Case cases[] = {
      {"vnc", "192.168.1.20", 5900, "", "VNC \u00b7 192.168.1.20"},
      {"rdp", "10.0.0.8", 3390, "admin", "RDP \u00b7 admin at 10.0.0.8:3390"},
      {"rdp", "10.0.0.8", 3389, std::nullopt, "RDP \u00b7 10.0.0.8"},
      {"rdp", "pc", 5900, "", "RDP \u00b7 pc:5900"},
      {"vnc", "pc", 3389, std::nullopt, "VNC \u00b7 pc:3389"},
      {"RDP", "pc", 3389, std::nullopt, "RDP \u00b7 pc:3389"},  // only "rdp" has 3389 as its default
      {"RDP", "pc", 5900, std::nullopt, "RDP \u00b7 pc"},
  };
  for (const auto& c : cases) {
    CompanionRemote r{"id", "n", c.protocol, c.host, c.port, c.user, std::nullopt, std::nullopt};
    EXPECT_EQ(r.line(), c.line);
  }
}

TEST(CompanionRemote, ReadsStrictly) {
  auto list = CompanionRemote::read_list(json::parse(
      R"([{"id":"a1","name":"Lab","protocol":"vnc","host":"h","port":5901,"user":"","secret":true,"fingerprint":"",
           "added":"2026-01-02T03:04:05Z"},
          {"id":"b2","name":"PC","protocol":"rdp","host":"pc","port":3389,"user":null}])"));
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (CompanionRemote{"a1", "Lab", "vnc", "h", 5901, "", true, ""}));
  EXPECT_EQ((*list)[1], (CompanionRemote{"b2", "PC", "rdp", "pc", 3389, std::nullopt, std::nullopt, std::nullopt}));
  const char* odd[] = {
      R"([{"id":"a","name":"n","protocol":"vnc","host":"h"}])",
      R"([{"id":"a","name":"n","protocol":"vnc","host":"h","port":"5900"}])",
      R"([{"id":"a","name":null,"protocol":"vnc","host":"h","port":5900}])",
      R"([{"id":"a","name":"n","protocol":"vnc","host":"h","port":5900,"secret":"yes"}])",
      R"([{"id":"a","name":"n","protocol":"vnc","host":"h","port":5900,"user":1}])",
      R"([{"id":"a","name":"n","protocol":"vnc","host":"h","port":5900},{"id":"b"}])",
      R"({"id":"a"})",
  };
  for (const char* body : odd) EXPECT_FALSE(CompanionRemote::read_list(json::parse(body))) << body;
}

TEST(RemoteFound, ReadsStrictly) {
  auto bare = RemoteFound::read(json::parse(R"({"ok":false})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, RemoteFound{});
  auto full = RemoteFound::read(json::parse(
      R"({"ok":true,"name":"Lab","w":640,"h":480,"security":"vnc","fingerprint":"ab:cd","confirm":true,"more":[]})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (RemoteFound{true, std::nullopt, std::nullopt, "Lab", 640, 480, "vnc", "ab:cd", true}));
  for (const char* body : {R"({})", R"({"ok":"true"})", R"({"ok":true,"w":"640"})", R"({"ok":true,"confirm":1})", "[]"})
    EXPECT_FALSE(RemoteFound::read(json::parse(body))) << body;
}

TEST(RemoteForm, Body) {
  EXPECT_EQ(RemoteForm::default_port("rdp"), 3389);
  EXPECT_EQ(RemoteForm::default_port("RDP"), 5900);
  EXPECT_EQ(RemoteForm::default_port("vnc"), 5900);
  struct Port {
    std::string text;
    std::int64_t sent;
  };
  const Port ports[] = {{" 5901 ", 5901}, {"+5901", 5901}, {"-1", -1},   {"0", 0},        {"59 01", 5900},
                        {"abc", 5900},    {"+", 5900},     {"-", 5900},  {"", 5900},      {"99999", 99999},
                        {"\t5901\u00a0", 5901}, {"+-1", 5900}, {"9223372036854775808", 5900}, {"0x10", 5900}};
  for (const auto& p : ports) {
    RemoteForm f;
    f.port = p.text;
    EXPECT_EQ(f.body()["port"], p.sent) << "\"" << p.text << "\"";
  }
  RemoteForm rdp{.name = "  Office ", .proto = "rdp", .host = " pc.local\t", .port = ""};
  EXPECT_EQ(rdp.body(), (json{{"name", "Office"}, {"protocol", "rdp"}, {"host", "pc.local"}, {"port", 3389},
                              {"user", ""}, {"domain", ""}}));
  rdp.user = " anna ";
  rdp.domain = " CORP ";
  rdp.fingerprint = " ab:cd";
  rdp.password = " pw ";
  EXPECT_EQ(rdp.body(), (json{{"name", "Office"}, {"protocol", "rdp"}, {"host", "pc.local"}, {"port", 3389},
                              {"user", "anna"}, {"domain", "CORP"}, {"fingerprint", " ab:cd"}, {"password", " pw "}}));
  // What was typed while the protocol was RDP stays in the form but never goes for VNC.
  RemoteForm vnc = rdp;
  vnc.proto = "vnc";
  vnc.name = "   ";
  EXPECT_EQ(vnc.body(), (json{{"name", ""}, {"protocol", "vnc"}, {"host", "pc.local"}, {"port", 5900}, {"password", " pw "}}));
  // Line breaks are no blanks: they stay for the bridge to judge.
  RemoteForm lines{.host = "h\n"};
  EXPECT_EQ(lines.body()["host"], "h\n");
}

}  // namespace
}  // namespace tolvo::companion
