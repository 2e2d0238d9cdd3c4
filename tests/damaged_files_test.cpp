// A bridge that starts on a data folder with damaged stored files: each is set aside as
// "<name>.damaged-<UTC time>" (0600, its bytes kept) with a warning naming it, and the bridge
// starts; the phone files, whose loss would unpair phones unseen, stop the start instead.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lib/files/files.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

using tolvo::testing::read_file;
using tolvo::testing::write_file;

const std::string kThread = "acp/0123456789abcdef0123456789abcdef.jsonl";

struct Stored {
  std::string name;   // under the data folder
  std::string shape;  // valid JSON (or JSON lines) that is not what the store writes
  bool bounded = true;  // read whole, so a file past the bound is damaged too
};

// Every store the bridge opens at its start that sets a damaged file aside.
const Stored kSetAside[] = {
    {"account.json", R"({"account":"short"})"},
    {"owners.json", R"({"owners":["a"]})"},
    {"inbox.json", "[1]"},
    {"queue.json", R"({"sessions":[1]})"},
    {"accounts.json", R"({"accounts":{}})"},
    {"usage.json", R"({"buckets":[]})"},
    {"invites.json", "{}"},
    {"e2e.json", R"({"private":"c2hvcnQ="})"},
    {"computer.json", "[1]"},
    {"acp/projects.json", R"({"projects":5})"},
    {"review.json", R"({"sessions":[]})"},
    {kThread, R"({"op":"add","seq":1})" "\n", false},
};

struct Damage {
  const char* what;
  std::string bytes(const Stored& s) const {
    if (std::string_view(what) == "0 bytes") return "";
    if (std::string_view(what) == "not JSON") return "{\"half";
    return s.shape;
  }
  bool past_bound() const { return std::string_view(what) == "past the bound"; }
};

const Damage kDamages[] = {{"0 bytes"}, {"not JSON"}, {"the wrong shape"}, {"past the bound"}};

// Writes the damaged file; past the bound it is sparse, so the test stays fast.
void damage(const fs::path& path, const Stored& s, const Damage& d) {
  fs::create_directories(path.parent_path());
  write_file(path, d.past_bound() ? std::string("{") : d.bytes(s));
  if (d.past_bound()) fs::resize_file(path, files::kStoredFileMost + 1);
}

std::vector<fs::path> copies_of(const fs::path& path) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(path.parent_path(), ec)) {
    if (e.path().filename().string().starts_with(path.filename().string() + ".damaged-")) out.push_back(e.path());
  }
  return out;
}

TEST(DamagedFiles, AreSetAsideWithAWarningAndTheBridgeStarts) {
  for (const auto& d : kDamages) {
    SCOPED_TRACE(d.what);
    TempDir data("damaged-files");
    std::vector<const Stored*> damaged;
    for (const auto& s : kSetAside) {
      if (d.past_bound() && !s.bounded) continue;
      damage(data.path() / s.name, s, d);
      damaged.push_back(&s);
    }
    auto b = Bridge::start({.dir = data.path()});
    ASSERT_TRUE(b) << b.error().message();
    for (const Stored* s : damaged) {
      SCOPED_TRACE(s->name);
      fs::path path = data.path() / s->name;
      // The owners record is read by a task of its own, soon after the start.
      EXPECT_TRUE(testing::wait_until([&] { return !copies_of(path).empty(); }, testing::slack(5s)));
      auto copies = copies_of(path);
      ASSERT_EQ(copies.size(), 1u);
      if (d.past_bound()) {
        EXPECT_EQ(fs::file_size(copies[0]), files::kStoredFileMost + 1);
      } else {
        EXPECT_EQ(read_file(copies[0]), d.bytes(*s));
      }
      struct stat st {};
      ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_TRUE((*b)->wait_output("file=" + path.string())) << (*b)->out();
    }
    EXPECT_EQ((*b)->get("/healthz")->status, 200);
  }
}

// Stores read when first used rather than at the start: the first call that reads one sets it
// aside, and the next change starts a new file instead of writing over the old one or refusing.
TEST(DamagedFiles, AreSetAsideWhenFirstRead) {
  const Stored later[] = {
      {"remotes.json", R"([{"id":1}])"},
      {"remote-passwords.json", R"({"x":1})"},
      {"screen.json", R"({"on":"yes"})"},
  };
  for (const auto& d : kDamages) {
    SCOPED_TRACE(d.what);
    TempDir data("damaged-later");
    for (const auto& s : later) damage(data.path() / s.name, s, d);
    auto b = Bridge::start({.dir = data.path()});
    ASSERT_TRUE(b) << b.error().message();
    auto local = (*b)->local_headers();
    local.set("Content-Type", "application/json");
    auto list = (*b)->call("GET", "/companion/remotes", {}, local);
    ASSERT_TRUE(list && list->status == 200) << (list ? list->body : list.error().message());
    auto add = (*b)->call("POST", "/companion/remotes/add",
                          R"({"name":"Office","protocol":"vnc","host":"192.168.1.20","password":"pw"})", local);
    ASSERT_TRUE(add) << add.error().message();
    EXPECT_EQ(add->status, 200) << add->body;
    auto screen = (*b)->call("POST", "/companion/screen", R"({"on":true})", local);
    ASSERT_TRUE(screen) << screen.error().message();
    EXPECT_EQ(screen->status, 204) << screen->body;
    for (const auto& s : later) {
      SCOPED_TRACE(s.name);
      fs::path path = data.path() / s.name;
      auto copies = copies_of(path);
      ASSERT_EQ(copies.size(), 1u);
      if (d.past_bound()) {
        EXPECT_EQ(fs::file_size(copies[0]), files::kStoredFileMost + 1);
      } else {
        EXPECT_EQ(read_file(copies[0]), d.bytes(s));
      }
      EXPECT_TRUE((*b)->wait_output("file=" + path.string())) << (*b)->out();
    }
    auto again = (*b)->call("GET", "/companion/remotes", {}, local);
    ASSERT_TRUE(again);
    EXPECT_NE(again->body.find("Office"), std::string::npos) << again->body;
    EXPECT_NE(read_file(data.path() / "remote-passwords.json").find("pw"), std::string::npos);
    EXPECT_EQ(read_file(data.path() / "screen.json"), R"({"on":true})");
  }
}

// A pairing key file shorter than the key the bridge writes was cut: the start stops and says
// so, and the file stays, since a new key would unpair every guest.
TEST(DamagedFiles, ACutKeyStopsTheStart) {
  TempDir data("damaged-key");
  const std::string cut = std::string(32, 'a') + "\n";
  write_file(data.path() / "key", cut);
  auto b = Bridge::start({.dir = data.path()});
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message().find("The pairing key file " + (data.path() / "key").string() + " is damaged"),
            std::string::npos)
      << b.error().message();
  EXPECT_EQ(read_file(data.path() / "key"), cut);
}

// The two files that list the paired phones: a damaged one stops the start, names itself, and
// stays as it is.
TEST(DamagedFiles, PhoneFilesStopTheStart) {
  const Stored phones[] = {{"devices.json", "{}"}, {"guests.json", "[]"}};
  for (const auto& s : phones) {
    for (const auto& d : kDamages) {
      SCOPED_TRACE(s.name + ", " + d.what);
      TempDir data("damaged-phones");
      fs::path path = data.path() / s.name;
      damage(path, s, d);
      auto size = fs::file_size(path);
      auto b = Bridge::start({.dir = data.path()});
      ASSERT_FALSE(b);
      EXPECT_NE(b.error().message().find(s.name), std::string::npos) << b.error().message();
      EXPECT_EQ(fs::file_size(path), size);
      EXPECT_TRUE(copies_of(path).empty());
    }
  }
}

}  // namespace
}  // namespace tolvo::test
