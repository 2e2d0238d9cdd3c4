// Several processes change one data folder's pairing files at once: command lines adding
// invites, another process minting one, and a running bridge writing last-seen times and
// admitting a phone by that invite. Each change takes the file's lock and re-reads, so none is
// lost.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/pair/pair.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

using nlohmann::json;
using tolvo::testing::read_file;

TEST(PairingProcesses, ConcurrentWritersLoseNothing) {
  if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
  const std::string secret(64, '5');
  auto started = Bridge::start({.env = {"TOLVO_TEST_CHANNEL_SECRET=" + secret}});
  ASSERT_TRUE(started) << started.error().message();
  const Bridge& b = **started;

  auto opened = pair::Keeper::load(b.dir(), "");
  ASSERT_TRUE(opened) << opened.error().message();
  auto keeper = *opened;
  keeper->invite_store().set_invite_psk([](std::string_view secret, std::string_view id) -> Result<std::string> {
    auto d = crypto::hmac_sha256(secret, id);
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
  });
  std::vector<std::string> tokens;
  for (int i = 0; i < 6; ++i) {
    auto a = keeper->device_store().add_device("Phone " + std::to_string(i), "member");
    ASSERT_TRUE(a) << a.error().message();
    tokens.push_back(a->token);
  }

  constexpr int kAdds = 12;
  std::vector<proc::Output> adds(kAdds);
  std::atomic<bool> adding{true};
  std::string admitted_token, admit_err;
  {
    std::vector<std::jthread> cli;
    for (int i = 0; i < kAdds; ++i) {
      cli.emplace_back([&, i] {
        proc::Spec spec;
        spec.argv = {tolvo_binary(), "user", "add", "Guest " + std::to_string(i)};
        spec.env = {"TOLVO_DIR=" + b.dir().string(), "HOME=" + b.home().string(), "TOLVO_KEY="};
        // A writer that waited its 2 s for the lock says so and is asked again, as its message
        // tells a person to; a slow sanitized run can keep twelve of them waiting that long.
        for (int tries = 0; tries < 5; ++tries) {
          auto out = proc::run(Context::background().with_timeout(30s), spec);
          if (!out) break;
          adds[size_t(i)] = *out;
          if (out->exit.code == 0 || out->err.find("try again") == std::string::npos) break;
        }
      });
    }
    // The bridge notes each phone's first call in devices.json.
    std::jthread toucher([&] {
      while (adding.load()) {
        for (const std::string& t : tokens) b.reach_as(t);
      }
    });
    // Another process mints an invite while the others write, and the bridge lets its phone in.
    std::jthread joiner([&] {
      auto minted = keeper->invite_store().mint_invite({"Joiner", "member", "qr", std::nullopt}, std::string(32, 'M'));
      if (!minted) return void(admit_err = minted.error().message());
      const std::string phone_key = crypto::base64_encode(std::string(32, 'P'));
      // While the other processes hold the invites the bridge answers busy (503), or that it
      // could not add the device (409), each saying to try again.
      auto again = [](const auto& a) {
        return a && ((a->status == 503 && a->body.find("\"busy\"") != std::string::npos) ||
                     (a->status == 409 && a->body.find("try again") != std::string::npos));
      };
      auto asked = b.call("POST", "/api/join", R"({"platform":"ios"})",
                          join_headers(secret, minted->link.hash(), phone_key, "1234"));
      for (int i = 0; i < 20 && again(asked); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        asked = b.call("POST", "/api/join", R"({"platform":"ios"})",
                       join_headers(secret, minted->link.hash(), phone_key, "1234"));
      }
      if (!asked) return void(admit_err = asked.error().message());
      json answer = json::parse(asked->body, nullptr, false);
      if (asked->status != 200 || !answer.is_object() || answer.value("status", "") != "approved") {
        return void(admit_err = "join not admitted: " + std::to_string(asked->status) + " " + asked->body);
      }
      admitted_token = answer.value("key", "");
    });
    joiner.join();
    cli.clear();
    adding.store(false);
  }
  ASSERT_EQ(admit_err, "");
  for (int i = 0; i < kAdds; ++i) EXPECT_EQ(adds[size_t(i)].exit.code, 0) << "add " << i << ": " << adds[size_t(i)].err;

  // A touch skipped while another process held the lock comes at a later call.
  auto all_seen = [&] {
    for (const std::string& t : tokens) b.reach_as(t);
    json devices = json::parse(read_file(b.dir() / "devices.json"), nullptr, false);
    if (!devices.is_array()) return false;
    for (const auto& d : devices) {
      if (d.value("name", "") != "Joiner" && d.value("lastSeen", "").empty()) return false;
    }
    return true;
  };
  EXPECT_TRUE(tolvo::testing::wait_until(all_seen, 10s));

  json devices = json::parse(read_file(b.dir() / "devices.json"), nullptr, false);
  ASSERT_TRUE(devices.is_array());
  std::set<std::string> device_names;
  for (const auto& d : devices) device_names.insert(d.value("name", ""));
  EXPECT_EQ(device_names, (std::set<std::string>{"Phone 0", "Phone 1", "Phone 2", "Phone 3", "Phone 4", "Phone 5",
                                                 "Joiner"}));
  json invites = json::parse(read_file(b.dir() / "invites.json"), nullptr, false);
  ASSERT_TRUE(invites.is_array());
  std::set<std::string> invite_names;
  for (const auto& v : invites) invite_names.insert(v.value("name", ""));
  EXPECT_EQ(invite_names.size(), size_t(kAdds + 1));
  for (int i = 0; i < kAdds; ++i) EXPECT_TRUE(invite_names.contains("Guest " + std::to_string(i))) << i;
  EXPECT_TRUE(invite_names.contains("Joiner"));

  for (const auto& entry : fs::directory_iterator(b.dir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(files::is_temporary_name(name)) << entry.path();
    EXPECT_FALSE(name.ends_with(".tmp")) << entry.path();
  }
  EXPECT_EQ(b.reach_as(admitted_token), 200);
  for (const std::string& t : tokens) EXPECT_EQ(b.reach_as(t), 200);
}

}  // namespace
}  // namespace tolvo::test
