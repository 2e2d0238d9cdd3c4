// Connections: the form's checks and bodies, the wording of a state, and the tunnel model
// against the stand-in bridge.
#include <gtest/gtest.h>

#include "Tolvo_Companion/core/desk/connections.hpp"
#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;
using testing::Canned;
using testing::FakeBridge;

const std::string kToken(40, 'A');

TEST(Connections, HostnameAndTokenChecks) {
  const std::string a63(63, 'a'), b63(63, 'b'), c63(63, 'c');
  const std::string host253 = a63 + "." + b63 + "." + c63 + "." + std::string(61, 'd');
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } hosts[] = {
      {" HTTPS://Mac.Example.org/ ", "mac.example.org"},
      {"\n\tmac.example.org\u00a0", "mac.example.org"},
      {"http://mac.example.org", "mac.example.org"},
      {"https://http://mac.example.org", "mac.example.org"},  // each prefix once, in that order
      {"http://https://mac.example.org", std::nullopt},
      {"mac.example.123", "mac.example.123"},  // no rule against a last label of digits
      {"xn--mac-0na.example.org", "xn--mac-0na.example.org"},
      {"mac.example.org.", std::nullopt},  // a trailing dot leaves an empty label
      {"mac.example.org//", std::nullopt},
      {"mac", std::nullopt},
      {"", std::nullopt},
      {"https:///", std::nullopt},
      {"mac..example.org", std::nullopt},
      {a63 + ".org", a63 + ".org"},
      {a63 + "a.org", std::nullopt},
      {"bad_name.org", std::nullopt},
      {"mac example.org", std::nullopt},
      {"-mac.org", std::nullopt},
      {"mac-.org", std::nullopt},
      {"m\u00e4c.example.org", std::nullopt},
      {host253, host253},
      {host253 + "d", std::nullopt},
  };
  for (const auto& c : hosts) EXPECT_EQ(Connections::hostname(c.in), c.out) << c.in;

  const std::string t4096(4096, 'A');
  Case tokens[] = {
      {kToken, kToken},
      {"abc", "abc"},  // short ones are the bridge's to refuse
      {" " + kToken + "\n", kToken},
      {t4096, t4096},
      {t4096 + "A", std::nullopt},
      {"a+b/c=d_e-f", "a+b/c=d_e-f"},
      {"prefix " + kToken, std::nullopt},
      {"\"" + kToken + "\"", std::nullopt},
      {"", std::nullopt},
      {" \n", std::nullopt},
  };
  for (const auto& c : tokens) EXPECT_EQ(Connections::token(c.in), c.out) << c.in.substr(0, 40);
}

TEST(Connections, FormChecksAndBodies) {
  const std::string ask_host = "Type this Mac's hostname, such as mac.example.org.";
  struct Case {
    std::string host, token;
    bool kept;
    std::optional<std::string> problem;
  } cases[] = {
      {"mac", kToken, false, ask_host},
      {"mac.example.org.", "", true, ask_host},  // a bad hostname whatever the token
      {"mac.example.org", "not a token", false, "That does not look like a tunnel token."},
      {"mac.example.org", "not a token", true, "That does not look like a tunnel token."},
      {"mac.example.org", "  ", false, "Paste the Cloudflare tunnel token."},
      {"mac.example.org", "", true, std::nullopt},
      {"http://mac.example.org", kToken + "\n", false, std::nullopt},
      {"mac.example.123", "short", false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Connections::problem(c.host, c.token, c.kept), c.problem) << c.host << " / " << c.token;
  EXPECT_EQ(Connections::save(" HTTPS://Mac.Example.org/ ", kToken), json({{"hostname", "mac.example.org"}, {"token", kToken}}));
  EXPECT_EQ(Connections::save(" bad_name ", "x y"), json({{"hostname", "bad_name"}}));
  EXPECT_EQ(Connections::save("mac.example.org", ""), json({{"hostname", "mac.example.org"}}));
  EXPECT_EQ(Connections::remove(), json({{"hostname", ""}, {"token", ""}}));
  EXPECT_EQ(Connections::quick(true), json({{"quick", true}}));
  EXPECT_EQ(Connections::quick(false), json({{"quick", false}}));
}

TEST(Connections, StateReadsLeniently) {
  auto s = Connections::read_state(R"({"hostname":"h.example.org","token":"yes","tailscale":null,"status":"up","x":1})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->hostname, "h.example.org");
  EXPECT_FALSE(s->token);
  EXPECT_TRUE(s->tailscale.empty());
  EXPECT_EQ(s->status, "up");
  EXPECT_EQ(Connections::read_state("{}"), TunnelState());
  EXPECT_EQ(Connections::read_state("[]"), std::nullopt);
  EXPECT_EQ(Connections::read_state("nope"), std::nullopt);
}

TEST(Connections, Wording) {
  auto state = [](json j) { return *Connections::read_state(j.dump()); };
  struct Case {
    json in;
    std::string target, domain, quick, note, tailscale;
  } cases[] = {
      {json::object(), "http://127.0.0.1:8788 only: never at port 8787", "Not set up.", "Off.", "",
       "Not found on this Mac."},
      {{{"origin", "http://127.0.0.1:9000"}, {"hostname", "h.example.org"}, {"status", "up"}},
       "http://127.0.0.1:9000 only: never at port 8999", "Up. Your devices can reach this Mac at h.example.org.", "Off.",
       "", "Not found on this Mac."},
      {{{"origin", "http://127.0.0.1:8788"}, {"hostname", "h.example.org"}, {"status", "starting"}, {"quick", true},
        {"quickStatus", "up"}, {"quickURL", "https://a-b.trycloudflare.com"},
        {"quickReason", Connections::quick_note_port}, {"tailscale", {"[fd7a::1]:8787", "100.1.2.3:8787"}}},
       "http://127.0.0.1:8788 only: never at port 8787", "Starting the tunnel to h.example.org\u2026",
       "Up at a-b.trycloudflare.com.", std::string(Connections::quick_note_port), "On a tailnet at fd7a::1."},
      {{{"origin", "https://127.0.0.1:9000"}, {"status", "refused"}, {"quick", true}, {"quickStatus", "starting"},
        {"quickReason", Connections::quick_note_port}, {"tailscale", {"100.1.2.3:8787"}}},
       "http://127.0.0.1:8788 only: never at port 8787", "Cloudflare refused this tunnel token.", "Starting\u2026", "",
       "On a tailnet at 100.1.2.3."},
      {{{"origin", "http://127.0.0.1:1"}, {"hostname", "h.example.org"}, {"tailscale", {"a:b:c"}}},
       "http://127.0.0.1:8788 only: never at port 8787", "Off.", "Off.", "", "On a tailnet at a:b:c."},
  };
  for (const auto& c : cases) {
    auto s = state(c.in);
    SCOPED_TRACE(c.in.dump());
    EXPECT_EQ(Connections::target_line(s),
              "In Cloudflare, point the tunnel at " + c.target + ", and never as a TCP service.");
    EXPECT_EQ(Connections::domain_line(s), c.domain);
    EXPECT_EQ(Connections::quick_line(s), c.quick);
    EXPECT_EQ(Connections::quick_note(s), c.note);
    EXPECT_EQ(Connections::tailscale_line(s), c.tailscale);
  }
}

class TunnelModel : public ::testing::Test {
 protected:
  TunnelModel() {
    env_.set("TOLVO_TEST_PORT", std::to_string(fake_.port()));
    env_.set("TOLVO_DIR", (dir_.path() / "data").string());
    tolvo::testing::write_file(dir_.path() / "data" / "local.key", "key-1\n");
  }
  void run(Task<void> t) {
    scope_.spawn(std::move(t));
    ASSERT_TRUE(ex_.run_until([&] { return !tunnel_.busy() && requests_.in_flight() == 0 && ex_.ready() == 0; }));
  }
  Task<void> send(json body, std::string failed, bool* ok) { *ok = co_await tunnel_.send(std::move(body), std::move(failed)); }
  tolvo::testing::TempDir dir_;
  tolvo::testing::ScopedEnv env_;
  FakeBridge fake_;
  ManualExecutor ex_;
  Requests requests_{ex_};
  Tunnel tunnel_{requests_};
  Scope scope_{ex_};
};

TEST_F(TunnelModel, UnavailableUntilAGoodReadAndNotesOfChanges) {
  fake_.answer("GET /local/tunnel", {Canned{404, "404 page not found"}, Canned{500, "{}"}, Canned{200, "[]"},
                                     Canned{200, R"({"status":"up"})"}});
  run(tunnel_.refresh());
  EXPECT_TRUE(tunnel_.unavailable());
  run(tunnel_.refresh());  // 500 and an array change nothing
  run(tunnel_.refresh());
  EXPECT_TRUE(tunnel_.unavailable());
  EXPECT_FALSE(tunnel_.state());
  run(tunnel_.refresh());
  EXPECT_FALSE(tunnel_.unavailable());
  ASSERT_TRUE(tunnel_.state());
  EXPECT_EQ(tunnel_.state()->status, "up");

  fake_.answer("POST /local/tunnel", {Canned{400, R"({"error":"bad","message":"Not that name."})"}, Canned{404, "no"},
                                      Canned{204, ""}});
  bool ok = true;
  run(send(Connections::quick(true), "The quick tunnel did not turn on.", &ok));
  EXPECT_FALSE(ok);
  EXPECT_EQ(tunnel_.note(), "Not that name.");
  run(send(Connections::quick(true), "The quick tunnel did not turn on.", &ok));
  EXPECT_EQ(tunnel_.note(), "The quick tunnel did not turn on.");
  run(send(Connections::quick(true), "x", &ok));
  EXPECT_TRUE(ok);
  EXPECT_EQ(tunnel_.note(), "");
  EXPECT_EQ(fake_.requests("GET /local/tunnel").size(), 7u);  // each change reads again
}

}  // namespace
}  // namespace tolvo::companion
