#include "Tolvo_Companion/core/update/manifest.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tolvo::companion {
namespace {

using json = nlohmann::json;
const std::string kSha(64, 'a');

json good() {
  return {{"version", "1.5.0"}, {"url", "https://dl.example.org/companion/Tolvo-Companion-1.5.0.tar.gz"},
          {"size", 1000}, {"sha256", kSha}};
}

std::optional<UpdateManifest> read(const json& j) {
  auto r = UpdateManifest::parse(j.dump());
  if (auto* m = std::get_if<UpdateManifest>(&r)) return *m;
  EXPECT_EQ(std::get<UpdateNotice>(r), UpdateManifest::unreadable);
  return std::nullopt;
}

TEST(CompanionVersion, ParseAndCompare) {
  EXPECT_EQ(CompanionVersion::parse("1.4.2"), (std::vector<int64_t>{1, 4, 2}));
  EXPECT_EQ(CompanionVersion::parse(" 2 "), (std::vector<int64_t>{2}));
  EXPECT_EQ(CompanionVersion::parse("007"), (std::vector<int64_t>{7}));
  EXPECT_EQ(CompanionVersion::parse("9223372036854775807"), (std::vector<int64_t>{INT64_MAX}));
  for (const char* bad : {"", " ", "1.", "1..2", "v1", "1.2-rc1", "1.2-beta", "+1", "1 .2", "9223372036854775808",
                          "1.\xd9\xa3"})
    EXPECT_FALSE(CompanionVersion::parse(bad)) << bad;
  struct Case {
    const char *a, *b;
    bool newer;
  };
  for (auto c : {Case{"1.2", "1.2.0", false}, Case{"1.2.0", "1.2", false}, Case{"01.2", "1.2", false},
                 Case{"1.10", "1.9", true}, Case{"2", "1.99.99", true}, Case{"1.2.1", "1.2", true},
                 Case{"1.2", "", false}, Case{"x", "1", false}})
    EXPECT_EQ(CompanionVersion::is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(UpdateManifest, AddressUnderTheOrigin) {
  const std::string want = "https://dl.example.org/companion/latest.json";
  EXPECT_EQ(UpdateManifest::address("https://dl.example.org"), want);
  EXPECT_EQ(UpdateManifest::address(" https://dl.example.org/// \n"), want);
  EXPECT_EQ(UpdateManifest::address("https://dl.example.org/tolvo/"), "https://dl.example.org/tolvo/companion/latest.json");
  for (const char* bad : {"http://dl.example.org/", "", "dl.example.org", "https:///x", "ftp://h/"})
    EXPECT_FALSE(UpdateManifest::address(bad)) << bad;
}

TEST(UpdateManifest, ReadsEachKeyByItsRule) {
  auto m = read(good());
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (UpdateManifest{"1.5.0", "", good()["url"], 1000, kSha, "", "", ""}));

  struct Case {
    std::string what;
    std::function<void(json&)> edit;
    bool ok;
    std::function<void(const UpdateManifest&)> then = [](const UpdateManifest&) {};
  };
  const Case cases[] = {
      {"size 1", [](json& j) { j["size"] = 1; }, true},
      {"size 1 GiB", [](json& j) { j["size"] = int64_t(1) << 30; }, true},
      {"size 0", [](json& j) { j["size"] = 0; }, false},
      {"size -1", [](json& j) { j["size"] = -1; }, false},
      {"size 1 GiB + 1", [](json& j) { j["size"] = (int64_t(1) << 30) + 1; }, false},
      {"size as a string", [](json& j) { j["size"] = "1000"; }, false},
      {"size as a fraction", [](json& j) { j["size"] = 1000.5; }, false},
      {"size missing", [](json& j) { j.erase("size"); }, false},
      {"digest in upper case", [](json& j) { j["sha256"] = std::string(64, 'A'); }, true,
       [](const UpdateManifest& m) { EXPECT_EQ(m.sha256, std::string(64, 'a')); }},
      {"digest of 63", [](json& j) { j["sha256"] = std::string(63, 'a'); }, false},
      {"digest of 65", [](json& j) { j["sha256"] = std::string(65, 'a'); }, false},
      {"digest with g", [](json& j) { j["sha256"] = std::string(63, 'a') + "g"; }, false},
      {"build as a string", [](json& j) { j["build"] = "42"; }, true,
       [](const UpdateManifest& m) { EXPECT_EQ(m.build, "42"); }},
      {"build as an integer", [](json& j) { j["build"] = 42; }, true,
       [](const UpdateManifest& m) { EXPECT_EQ(m.build, "42"); }},
      {"build null", [](json& j) { j["build"] = nullptr; }, true,
       [](const UpdateManifest& m) { EXPECT_EQ(m.build, ""); }},
      {"build as a list", [](json& j) { j["build"] = json::array(); }, false},
      {"url .TAR.GZ with a query", [](json& j) { j["url"] = "https://h.example/p/Tolvo.TAR.GZ?sig=1.zip"; }, true},
      {"url to another host", [](json& j) { j["url"] = "https://cdn.other.example/x.tar.gz"; }, true},
      {"url .tar.gz only in the query", [](json& j) { j["url"] = "https://h.example/x.zip?f=a.tar.gz"; }, false},
      {"url .dmg", [](json& j) { j["url"] = "https://h.example/x.dmg"; }, false},
      {"url http", [](json& j) { j["url"] = "http://h.example/x.tar.gz"; }, false},
      {"url HTTPS in capitals", [](json& j) { j["url"] = "HTTPS://h.example/x.tar.gz"; }, false},
      {"url with a user", [](json& j) { j["url"] = "https://me@h.example/x.tar.gz"; }, false},
      {"url with a password", [](json& j) { j["url"] = "https://me:pw@h.example/x.tar.gz"; }, false},
      {"url without a host", [](json& j) { j["url"] = "https:///x.tar.gz"; }, false},
      {"url relative", [](json& j) { j["url"] = "/companion/x.tar.gz"; }, false},
      {"url missing", [](json& j) { j.erase("url"); }, false},
      {"version blank and line end", [](json& j) { j["version"] = " 1.3\n"; }, true,
       [](const UpdateManifest& m) { EXPECT_EQ(m.version, "1.3"); }},
      {"version 1.2-rc1", [](json& j) { j["version"] = "1.2-rc1"; }, false},
      {"version as a number", [](json& j) { j["version"] = 1.5; }, false},
      {"version null", [](json& j) { j["version"] = nullptr; }, false},
      {"minimum blank", [](json& j) { j["minimumMacOS"] = "  "; }, true,
       [](const UpdateManifest& m) { EXPECT_EQ(m.minimum_mac_os, ""); }},
      {"minimum trimmed", [](json& j) { j["minimumMacOS"] = " 2.36 "; }, true,
       [](const UpdateManifest& m) { EXPECT_EQ(m.minimum_mac_os, "2.36"); }},
      {"minimum with a letter", [](json& j) { j["minimumMacOS"] = "2.3a"; }, false},
      {"notes and published kept", [](json& j) { j["notes"] = " n\n"; j["published"] = "2026-12-01"; j["x"] = 1; }, true,
       [](const UpdateManifest& m) { EXPECT_EQ(m.notes, " n\n"); EXPECT_EQ(m.published, "2026-12-01"); }},
      {"notes as a number", [](json& j) { j["notes"] = 3; }, false},
  };
  for (const auto& c : cases) {
    json j = good();
    c.edit(j);
    auto got = read(j);
    EXPECT_EQ(bool(got), c.ok) << c.what;
    if (got) c.then(*got);
  }
  for (const char* doc : {"", "[]", "{", "\"x\"", "null"}) EXPECT_FALSE(read(json::parse(doc, nullptr, false))) << doc;
}

TEST(UpdateManifest, LimitIsOnTheDocumentsBytes) {
  std::string doc = good().dump();
  doc.pop_back();
  doc += ",\"notes\":\"";
  std::string tail = "\"}";
  std::string at_limit = doc + std::string(UpdateManifest::largest_manifest - doc.size() - tail.size(), 'n') + tail;
  ASSERT_EQ(at_limit.size(), 65536u);
  EXPECT_TRUE(std::holds_alternative<UpdateManifest>(UpdateManifest::parse(at_limit)));
  std::string over = doc + std::string(UpdateManifest::largest_manifest + 1 - doc.size() - tail.size(), 'n') + tail;
  ASSERT_EQ(over.size(), 65537u);
  EXPECT_EQ(std::get<UpdateNotice>(UpdateManifest::parse(over)), UpdateManifest::unreadable);
}

TEST(UpdatePlan, Decides) {
  UpdateManifest m{"1.5", "", "https://h/x.tar.gz", 1, kSha, "", "", ""};
  using K = UpdatePlan::Kind;
  EXPECT_EQ(UpdatePlan::decide("1.5", m, "2.36.0", std::nullopt, true).kind, K::current);
  EXPECT_EQ(UpdatePlan::decide("1.6", m, "2.36.0", std::nullopt, true).kind, K::current);
  EXPECT_EQ(UpdatePlan::decide("", m, "2.36.0", std::nullopt, true).kind, K::current);
  EXPECT_EQ(UpdatePlan::decide("1.4", m, "2.36.0", std::nullopt, false), (UpdatePlan{K::prompt, "1.5", ""}));
  // Dismissed " v1.5 " is quiet on its own and asks again when the owner checks.
  for (const char* d : {"1.5", " v1.5 ", "V1.5\n"}) {
    EXPECT_EQ(UpdatePlan::decide("1.4", m, "2.36.0", std::string(d), false).kind, K::quiet) << d;
    EXPECT_EQ(UpdatePlan::decide("1.4", m, "2.36.0", std::string(d), true).kind, K::prompt) << d;
  }
  for (const char* d : {" ", "v", "1.5.0", "1.4"})
    EXPECT_EQ(UpdatePlan::decide("1.4", m, "2.36.0", std::string(d), false).kind, K::prompt) << d;
  // A minimum above the system's holds even for a manual check; one equal to it does not.
  m.minimum_mac_os = "2.40";
  EXPECT_EQ(UpdatePlan::decide("1.4", m, "2.36.0", std::nullopt, true), (UpdatePlan{K::unsupported, "1.5", "2.40"}));
  m.minimum_mac_os = "2.36";
  EXPECT_EQ(UpdatePlan::decide("1.4", m, "2.36.0", std::nullopt, true).kind, K::prompt);
  m.minimum_mac_os = "2.40";
  EXPECT_EQ(UpdatePlan::decide("1.4", m, "unknown", std::nullopt, false).kind, K::prompt);
  EXPECT_EQ(UpdatePlan::dismissed_version(std::nullopt), std::nullopt);
  EXPECT_EQ(UpdatePlan::dismissed_version(std::string("v")), std::string());
}

}  // namespace
}  // namespace tolvo::companion
