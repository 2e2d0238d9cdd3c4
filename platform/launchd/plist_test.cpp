#include <gtest/gtest.h>

#include "platform/launchd/launchd.hpp"

namespace tolvo::launchd {
namespace {

std::string doc(std::string_view dict_body) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\"><dict>\n") +
         std::string(dict_body) + "</dict></plist>\n";
}

TEST(Plist, ReadsEveryKeyOfALaunchAgent) {
  auto p = parse_plist(doc(
      "<key>Label</key><string>com.example.a&amp;b</string>\n"
      "<key>ProgramArguments</key><array>\n"
      "<string>/bin/prog</string>\n<string>--addr</string>\n<string>127.0.0.1:8787</string>\n"
      "<string>a &lt;b&gt; &quot;c&quot; it's</string>\n"
      "</array>\n"
      "<key>EnvironmentVariables</key><dict>\n"
      "<key>TOLVO_QUIET</key><string>1</string>\n"
      "<key>PATH</key><string>/usr/bin:/bin</string>\n"
      "<key>EMPTY</key><string/>\n"
      "</dict>\n"
      "<key>RunAtLoad</key><true/>\n"
      "<key>KeepAlive</key><true/>\n"
      "<key>ThrottleInterval</key><integer>10</integer>\n"
      "<key>ExitTimeOut</key><integer>3</integer>\n"
      "<key>StandardOutPath</key><string>/tmp/out.log</string>\n"
      "<key>StandardErrorPath</key><string>/tmp/err.log</string>\n"
      "<key>WorkingDirectory</key><string>/tmp</string>\n"
      "<key>Unknown</key><dict><key>x</key><array><real>1.5</real><date>2024-01-01T00:00:00Z</date></array></dict>\n"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->label, "com.example.a&b");
  EXPECT_EQ(p->program_arguments,
            (std::vector<std::string>{"/bin/prog", "--addr", "127.0.0.1:8787", "a <b> \"c\" it's"}));
  EXPECT_EQ(p->executable(), "/bin/prog");
  ASSERT_EQ(p->environment.size(), 3u);
  EXPECT_EQ(p->environment[0], (std::pair<std::string, std::string>{"TOLVO_QUIET", "1"}));
  EXPECT_EQ(p->environment[1], (std::pair<std::string, std::string>{"PATH", "/usr/bin:/bin"}));
  EXPECT_EQ(p->environment[2], (std::pair<std::string, std::string>{"EMPTY", ""}));
  EXPECT_TRUE(p->run_at_load);
  EXPECT_TRUE(p->keep_alive);
  EXPECT_EQ(p->throttle_interval, 10);
  EXPECT_EQ(p->exit_timeout, 3);
  EXPECT_EQ(p->standard_out_path, "/tmp/out.log");
  EXPECT_EQ(p->standard_error_path, "/tmp/err.log");
  EXPECT_EQ(p->working_directory, "/tmp");
}

TEST(Plist, Defaults) {
  auto p = parse_plist(doc("<key>Label</key><string>x</string><key>Program</key><string>/bin/true</string>"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE(p->run_at_load);
  EXPECT_FALSE(p->keep_alive);
  EXPECT_EQ(p->throttle_interval, 10);
  EXPECT_EQ(p->exit_timeout, 20);
  EXPECT_EQ(p->executable(), "/bin/true");
}

TEST(Plist, TextForms) {
  struct Case {
    std::string xml_label;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"&#65;&#x42;&#x263A;", "AB\xE2\x98\xBA"},
           {"a&apos;b", "a'b"},
           {"  spaced  ", "  spaced  "},
       }) {
    auto p = parse_plist(doc("<key>Label</key><string>" + c.xml_label +
                             "</string><key>ProgramArguments</key><array><string>/x</string></array>"));
    ASSERT_TRUE(p) << c.xml_label << ": " << p.error().message();
    EXPECT_EQ(p->label, c.want) << c.xml_label;
  }
  // Comments and white space anywhere between elements; KeepAlive as a dict of conditions.
  auto p = parse_plist(
      "<plist version=\"1.0\">\n  <!-- made by hand -->\n  <dict>\n    <key>Label</key>\n    <string>x</string>\n"
      "    <key>ProgramArguments</key>\n    <array>\n      <string>/x</string>\n    </array>\n"
      "    <key>KeepAlive</key>\n    <dict><key>SuccessfulExit</key><false/></dict>\n  </dict>\n</plist>");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->keep_alive);
}

TEST(Plist, Refusals) {
  const std::string args = "<key>ProgramArguments</key><array><string>/x</string></array>";
  std::string deep;
  for (int i = 0; i < 40; i++) deep += "<array>";
  for (int i = 0; i < 40; i++) deep += "</array>";
  for (const auto& bad : std::vector<std::string>{
           "",
           "<dict></dict>",
           "<plist version=\"1.0\"><array></array></plist>",
           doc(args),                                                       // no Label
           doc("<key>Label</key><string>x</string>"),                       // nothing to run
           doc("<key>Label</key><string>x</string><key>ProgramArguments</key><array/>"),
           doc("<key>Label</key><integer>1</integer>" + args),
           doc("<key>Label</key><string>x</string>" + args + "<key>ThrottleInterval</key><integer>ten</integer>"),
           doc("<key>Label</key><string>x</string>" + args + "<key>ThrottleInterval</key><integer>-1</integer>"),
           doc("<key>Label</key><string>x</string>" + args + "<key>ThrottleInterval</key><string>10</string>"),
           doc("<key>Label</key><string>x&bogus;</string>" + args),
           doc("<key>Label</key><string>x&#0;</string>" + args),
           doc("<key>Label</key><string>x</string>" + args + "<key>Odd</key><blob/>"),
           doc("<key>Label</key><string>x</string>" + args + "<string>no key</string>"),
           doc("<key>Label</key><string>x</string>" + args + "<key>EnvironmentVariables</key><dict><key>A=B</key>"
                                                             "<string>1</string></dict>"),
           doc("<key>Label</key><string>x</string>" + args + "<key>Deep</key>" + deep),
           doc("<key>Label</key><string>x</string>" + args) + "<extra/>",
           "<plist><dict><key>Label</key><string>x</string>",
       }) {
    EXPECT_FALSE(parse_plist(bad)) << bad;
  }
}

TEST(Plist, AnyDictionaryAsJson) {
  auto d = parse_plist_dictionary(doc(
      "<key>CFBundleShortVersionString</key><string>1.4 &amp; more</string>"
      "<key>CFBundleVersion</key><string>52</string>"
      "<key>Count</key><integer>7</integer><key>Big</key><integer>99999999999999999999</integer>"
      "<key>On</key><true/><key>List</key><array><string>a</string><false/></array>"
      "<key>TolvoDownloads</key><dict><key>url</key><string>https://x</string></dict>"
      "<key>When</key><date>2026-01-01T00:00:00Z</date>"));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, (nlohmann::json{{"CFBundleShortVersionString", "1.4 & more"},
                                {"CFBundleVersion", "52"},
                                {"Count", 7},
                                {"Big", "99999999999999999999"},
                                {"On", true},
                                {"List", {"a", false}},
                                {"TolvoDownloads", {{"url", "https://x"}}},
                                {"When", "2026-01-01T00:00:00Z"}}));
  EXPECT_FALSE(parse_plist_dictionary("<plist><array/></plist>"));
}

}  // namespace
}  // namespace tolvo::launchd
