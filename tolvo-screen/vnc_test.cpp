// The VNC commands against a scripted server (handshakes, messages no real server sends) and
// against Xvnc.
#include <gtest/gtest.h>

#include <atomic>

#include "lib/base/strings.hpp"
#include "lib/testing/testing.hpp"
#include "tolvo-screen/tests/fakerfb.hpp"
#include "tolvo-screen/tests/support.hpp"

namespace tolvo::helper::test {
namespace {

using namespace std::string_literals;
using Conn = FakeRfb::Conn;

nlohmann::json vnc_test(int port, const std::string& input = "") {
  auto out = proc::run(Context::background().with_timeout(30s),
                       {.argv = {testing::tolvo_binary("tolvo-screen").string(), "vnc-test", "--host", "127.0.0.1",
                                 "--port", std::to_string(port)}},
                       input);
  EXPECT_TRUE(out && out->exit.code == 0);
  if (!out) return {};
  EXPECT_FALSE(out->out.empty() || out->out.back() == '\n') << out->out;
  return nlohmann::json::parse(out->out, nullptr, false);
}

TEST(HelperVncHandshake, VersionsSecurityAndServerInit) {
  const std::string pw = R"({"t":"auth","password":"pw"})"s + "\n";
  const std::string init = server_init(1024, 768, "desk");
  struct Case {
    const char* name;
    std::string greeting, input, client_version, after;  // after: the server's part once it read the version
    int reads;  // bytes the server reads after the version before sending init (security choice, response)
    nlohmann::json want;
  } cases[] = {
      {"3.889 with a password", "RFB 003.889\n", pw, "RFB 003.008\n", "\2\1\2"s + std::string(16, 'c'), 17,
       {{"ok", true}, {"name", "desk"}, {"w", 1024}, {"h", 768}, {"security", "vnc"}}},
      {"4.1 without one", "RFB 004.001\n", "", "RFB 003.008\n", "\2\1\2"s, 1,
       {{"ok", true}, {"name", "desk"}, {"w", 1024}, {"h", 768}, {"security", "none"}}},
      {"3.5 is 3.3", "RFB 003.005\n", pw, "RFB 003.003\n", be32(1), 0,
       {{"ok", true}, {"name", "desk"}, {"w", 1024}, {"h", 768}, {"security", "none"}}},
      {"3.7 none reads no result", "RFB 003.007\n", "", "RFB 003.007\n", "\1\1"s, 1,
       {{"ok", true}, {"name", "desk"}, {"w", 1024}, {"h", 768}, {"security", "none"}}},
  };
  for (const auto& c : cases) {
    std::string version, client;
    FakeRfb server([&](Conn& conn) {
      conn.write(c.greeting);
      version = conn.read(12);
      conn.write(c.after);
      client = conn.read(static_cast<size_t>(c.reads));
      // A security result after VNC authentication, and after None only in 3.8.
      if (c.client_version == "RFB 003.008\n" || c.reads == 17) conn.write(be32(0));
      conn.read(1);  // ClientInit
      conn.write(init);
    });
    auto answer = vnc_test(server.port(), c.input);
    server.join();
    EXPECT_EQ(version, c.client_version) << c.name;
    EXPECT_EQ(answer, c.want) << c.name;
  }
}

TEST(HelperVncHandshake, RefusalsNameTheirReason) {
  const std::string big(1048577, 'n');
  struct Case {
    const char* name;
    std::function<void(Conn&)> script;
    std::string input;
    std::string error, message;
  } cases[] = {
      {"not vnc", [](Conn& c) { c.write("HTTP/1.1 200"); }, "", "remote_protocol", "That is not a VNC server."},
      {"screen sharing's own", [](Conn& c) { c.write("RFB 003.008\n"); c.read(12); c.write("\1\x1e"s); }, "",
       "remote_unsupported",
       "This Mac's Screen Sharing asks for its own sign-in. Turn on \"VNC viewers may control the screen with "
       "password\" in its Screen Sharing settings."},
      {"unknown types", [](Conn& c) { c.write("RFB 003.008\n"); c.read(12); c.write("\2\5\x10"s); }, "",
       "remote_unsupported", "The VNC server asks for a sign-in this companion does not speak (5, 16)."},
      {"password missing", [](Conn& c) { c.write("RFB 003.008\n"); c.read(12); c.write("\1\2"s); c.read(1); }, "",
       "remote_auth", "The VNC server asks for a password."},
      {"refused with a reason",
       [](Conn& c) {
         c.write("RFB 003.008\n"); c.read(12); c.write("\1\2"s + std::string(16, 'x')); c.read(17);
         c.write(be32(1) + be32(7) + "bad day");
       },
       R"({"t":"auth","password":"pw"})", "remote_auth", "The VNC server refused the sign-in: bad day"},
      {"3.7 refused",
       [](Conn& c) {
         c.write("RFB 003.007\n"); c.read(12); c.write("\1\2"s + std::string(16, 'x')); c.read(17);
         c.write(be32(1));
       },
       R"({"t":"auth","password":"pw"})", "remote_auth", "The VNC password was not accepted."},
      {"no types", [](Conn& c) { c.write("RFB 003.008\n"); c.read(12); c.write("\0"s + be32(7) + "go away"); }, "",
       "remote_protocol", "go away"},
      {"screen too wide",
       [](Conn& c) { c.write("RFB 003.008\n"); c.read(12); c.write("\1\1"s); c.read(1); c.write(be32(0)); c.read(1);
                     c.write(server_init(8193, 10, "x")); }, "",
       "remote_protocol", "The remote desktop has no screen, or one too large."},
      {"name too long",
       [&](Conn& c) { c.write("RFB 003.008\n"); c.read(12); c.write("\1\1"s); c.read(1); c.write(be32(0)); c.read(1);
                      c.write(server_init(10, 10, big)); }, "",
       "remote_protocol", "The remote desktop sent a string too long."},
  };
  for (const auto& c : cases) {
    FakeRfb server(c.script);
    auto answer = vnc_test(server.port(), c.input);
    server.join();
    EXPECT_EQ(answer, (nlohmann::json{{"ok", false}, {"error", c.error}, {"message", c.message}})) << c.name;
  }
  // The largest name there may be, and the widest screen, pass.
  FakeRfb server([&](Conn& c) {
    c.write("RFB 003.008\n"); c.read(12); c.write("\1\1"s); c.read(1); c.write(be32(0)); c.read(1);
    c.write(server_init(8192, 1, big.substr(1)));
  });
  auto answer = vnc_test(server.port());
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["w"], 8192);
  // Nothing answers on a port that was just freed.
  int port = 0;
  ::close(testing::listen_loopback(0, &port));
  EXPECT_EQ(vnc_test(port)["message"], "127.0.0.1 did not answer on port " + std::to_string(port) + ".");
}

// The None handshake of 3.8, then the client's setup and first update request.
void open_session(Conn& c, unsigned w, unsigned h, std::string& setup, std::string& first_request) {
  c.write("RFB 003.008\n");
  c.read(12);
  c.write("\1\1"s);
  c.read(1);
  c.write(be32(0));
  c.read(1);
  c.write(server_init(w, h, ""));
  setup = c.read(40);
  first_request = c.read(10);
}

TEST(HelperVncSession, InputMessagesByteForByteAndTheServersClipboard) {
  std::string setup, first, cut, keys, wheel, clip_after;
  std::atomic<bool> opened{false};
  FakeRfb server([&](Conn& c) {
    open_session(c, 1024, 768, setup, first);
    opened = true;
    cut = c.read(4 + 4 + 7);          // "clip", sent after clipsync went on
    keys = c.read(6 * 8);             // the press
    wheel = c.read(6 * 6);            // three wheel clicks, two events each
    c.write("\3\0\0\0"s + be32(4) + "caf\xe9");
    c.write("\3\0\0\0"s + be32(49152) + std::string(49151, 'a') + "\xe9");
    clip_after = c.read(6);           // the move that says both cuts were read
    c.write("\0\0"s + be16(1) + be16(0) + be16(0) + be16(1) + be16(1) + be32(5));  // Hextile
    c.read(100);
  });
  Helper h({"vnc", "--host", "127.0.0.1", "--port", std::to_string(server.port())}, {});
  h.send(R"({"t":"start","maxw":320})");
  ASSERT_GE(h.wait_kind('I'), 0);
  auto info = h.frames()[0].json();
  EXPECT_EQ(info["w"], 320);
  EXPECT_EQ(info["h"], 240);
  EXPECT_EQ(info["displays"][0]["name"], "Remote desktop");
  // The phone's messages may come before the first update request otherwise.
  ASSERT_TRUE(testing::wait_until([&] { return opened.load(); }, testing::slack(10s)));
  h.send(R"({"t":"clipsync","on":true})");
  h.send(R"({"t":"clip","s":"Grüße €"})");
  h.send(R"({"t":"press","k":"a","mods":["ctrl","shift","fn"]})");
  h.send(R"({"t":"scroll","dy":100})");
  h.send(R"({"t":"scroll","dy":25})");
  ASSERT_TRUE(testing::wait_until([&] {
    int n = 0;
    for (const auto& f : h.frames()) n += f.kind == 'C';
    return n == 2;
  }, testing::slack(10s)));
  h.send(R"({"t":"move","x":1,"y":0})");
  ASSERT_GE(h.wait_kind('E'), 0);
  EXPECT_EQ(h.wait_exit().code, 0);
  server.join();

  EXPECT_EQ(setup, "\0\0\0\0\x20\x18\0\1\0\xff\0\xff\0\xff\x10\x08\0\0\0\0"s "\2\0\0\4\0\0\0\x10\0\0\0\1\0\0\0\0\xff\xff\xff\x21"s);
  EXPECT_EQ(first, "\3\0"s + be16(0) + be16(0) + be16(1024) + be16(768));
  EXPECT_EQ(cut, "\6\0\0\0"s + be32(7) + "\x47\x72\xfc\xdf\x65\x20\x3f");
  std::string want_keys;
  for (auto [down, sym] : std::vector<std::pair<int, unsigned>>{
           {1, 0xFFE3}, {1, 0xFFE1}, {1, 0x61}, {0, 0x61}, {0, 0xFFE1}, {0, 0xFFE3}}) {
    want_keys += "\4"s + static_cast<char>(down) + "\0\0"s + be32(sym);
  }
  EXPECT_EQ(keys, want_keys);
  std::string want_wheel;
  for (int i = 0; i < 3; ++i) want_wheel += "\5\x10"s + be16(512) + be16(384) + "\5\0"s + be16(512) + be16(384);
  EXPECT_EQ(wheel, want_wheel);
  EXPECT_EQ(clip_after, "\5\0"s + be16(1023) + be16(0));
  std::vector<std::string> clips;
  std::string error;
  for (const auto& f : h.frames()) {
    if (f.kind == 'C') clips.push_back(f.payload);
    if (f.kind == 'E') error = f.json()["message"];
  }
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0], "caf\xc3\xa9");
  EXPECT_EQ(clips[1], std::string(49151, 'a'));  // é would not fit whole
  EXPECT_EQ(error, "The remote desktop sent pixels in an encoding this client did not ask for (5).");
}

TEST(HelperVncSession, ProtocolFailuresEndTheSessionWithOneError) {
  struct Case {
    const char* name;
    std::string message_bytes;
    std::string want;
  } cases[] = {
      {"message 150", "\x96"s, "The remote desktop sent a message this client does not read (150)."},
      {"outside the screen", "\0\0"s + be16(1) + be16(1000) + be16(0) + be16(100) + be16(1) + be32(0),
       "The remote desktop sent pixels outside its screen."},
      {"closed", "", "The remote desktop closed the connection."},
      {"cut text too large", "\3\0\0\0"s + be32(4194305), "The remote desktop sent a clipboard too large."},
  };
  for (const auto& c : cases) {
    FakeRfb server([&](Conn& conn) {
      std::string setup, first;
      open_session(conn, 1024, 768, setup, first);
      conn.write(c.message_bytes);
    });
    Helper h({"vnc", "--host", "127.0.0.1", "--port", std::to_string(server.port())}, {});
    h.send(R"({"t":"start"})");
    EXPECT_EQ(h.wait_exit().code, 0) << c.name;
    server.join();
    std::vector<std::string> errors;
    for (const auto& f : h.frames()) {
      if (f.kind == 'E') errors.push_back(f.json()["message"]);
    }
    EXPECT_EQ(errors, std::vector<std::string>{c.want}) << c.name;
  }
}

TEST(HelperVncSession, NoStartLineMeansNoConnection) {
  bool connected = false;
  FakeRfb server([&](Conn&) { connected = true; });
  auto out = proc::run(Context::background().with_timeout(30s),
                       {.argv = {testing::tolvo_binary("tolvo-screen").string(), "vnc", "--host", "127.0.0.1",
                                 "--port", std::to_string(server.port())}},
                       R"({"t":"auth","password":"x"})" "\n\nhello\n" R"({"t":"move"})" "\n");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit.code, 0);
  EXPECT_EQ(out->out, "");
  // Unblock the server's accept with a connection of our own.
  ::close(testing::connect_loopback(server.port()));
  server.join();
}

// The first picture of an Annex-B stream as RGB, by ffmpeg.
std::string first_picture_rgb(std::string_view annexb) {
  testing::TempDir dir("tolvo-decode");
  testing::write_file(dir.path() / "v.h264", annexb);
  auto out = proc::run(Context::background().with_timeout(30s),
                       {.argv = {"ffmpeg", "-v", "error", "-f", "h264", "-i", (dir.path() / "v.h264").string(),
                                 "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}});
  return out && out->exit.ok() ? out->out : "";
}

TEST(HelperVncXvnc, ShowsWhatTheServerDrawsAndFollowsItsSize) {
  REQUIRE_PROGRAMS("Xvnc", "xsetroot", "xrandr", "ffmpeg");
  int port = 0;
  ::close(testing::listen_loopback(0, &port));
  XServer x({.w = 1280, .h = 800, .vnc = true, .rfb_port = port});
  ASSERT_TRUE(x.ok());
  ASSERT_EQ(x.run({"xsetroot", "-solid", "#00c000"}).exit.code, 0);
  Helper h({"vnc", "--host", "127.0.0.1", "--port", std::to_string(port)}, {});
  h.send(R"({"t":"start","maxw":640})");
  ASSERT_GE(h.wait_kind('V'), 0);
  auto info = h.frames()[0].json();
  ASSERT_EQ(info["w"], 640);
  EXPECT_EQ(info["h"], 400);
  EXPECT_EQ(info["displays"][0]["w"], 1280);
  const std::string rgb = first_picture_rgb(h.frames()[1].h264());
  ASSERT_EQ(rgb.size(), 640u * 400 * 3);
  const size_t mid = (200 * 640 + 320) * 3;
  EXPECT_LT(static_cast<uint8_t>(rgb[mid]), 40);
  EXPECT_GT(static_cast<uint8_t>(rgb[mid + 1]), 150);
  EXPECT_LT(static_cast<uint8_t>(rgb[mid + 2]), 40);

  // A new size on the server: a new announcement, then a key frame of that size.
  ASSERT_EQ(x.run({"xrandr", "-s", "1024x768"}).exit.code, 0);
  int again = h.wait_for([](const Frame& f) { return f.kind == 'I' && f.json()["displays"][0]["w"] == 1024; });
  ASSERT_GT(again, 0);
  EXPECT_EQ(h.frames()[again].json()["h"], 480);
  ASSERT_TRUE(testing::wait_until([&] {
    auto fr = h.frames();
    for (size_t i = static_cast<size_t>(again) + 1; i < fr.size(); ++i) {
      if (fr[i].key()) return true;
    }
    return false;
  }, testing::slack(10s)));
  h.close_input();
  EXPECT_EQ(h.wait_exit().code, 0);
  for (const auto& f : h.frames()) EXPECT_NE(f.kind, 'E') << f.payload;
}

TEST(HelperVncXvnc, PasswordsAndSignInsItDoesNotSpeak) {
  REQUIRE_PROGRAMS("Xvnc", "vncpasswd");
  testing::TempDir dir("tolvo-vnc");
  auto made = proc::run(Context::background().with_timeout(10s), {.argv = {"vncpasswd", "-f"}}, "secret\n");
  ASSERT_TRUE(made && made->exit.ok());
  testing::write_file(dir.path() / "passwd", made->out, std::filesystem::perms(0600));
  int port = 0;
  ::close(testing::listen_loopback(0, &port));
  {
    XServer x({.w = 640, .h = 480, .vnc = true, .rfb_port = port, .passwd_file = (dir.path() / "passwd").string()});
    ASSERT_TRUE(x.ok());
    auto good = vnc_test(port, R"({"t":"auth","password":"secret"})");
    EXPECT_EQ(good["ok"], true) << good.dump();
    EXPECT_EQ(good["security"], "vnc");
    EXPECT_EQ(good["w"], 640);
    auto bad = vnc_test(port, R"({"t":"auth","password":"wrong"})");
    EXPECT_EQ(bad["error"], "remote_auth") << bad.dump();
    EXPECT_EQ(vnc_test(port)["message"], "The VNC server asks for a password.");
  }
  ::close(testing::listen_loopback(0, &port));
  XServer x({.w = 640, .h = 480, .vnc = true, .rfb_port = port, .security = "VeNCrypt"});
  ASSERT_TRUE(x.ok());
  auto answer = vnc_test(port);
  EXPECT_EQ(answer["error"], "remote_unsupported") << answer.dump();
  EXPECT_EQ(answer["message"], "The VNC server asks for a sign-in this companion does not speak (19).");
}

}  // namespace
}  // namespace tolvo::helper::test
