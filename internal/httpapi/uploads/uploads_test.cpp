#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/httpapi/uploads/uploads.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/net/recorder.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::httpapi {
namespace {

namespace fs = std::filesystem;

struct Saving {
  testing::TempDir tmp{"uploads-test"};
  testing::LogFile log;
  UploadSaver saver;
  Saving() {
    fs::create_directories(tmp.path() / ".ssh");
    saver = {std::make_shared<transfer::Slots>(), {fs::canonical(tmp.path()).string(), ""}, log.logger()};
  }
  std::string home() const { return saver.places.home; }
  net::Recorder send(const std::string& body) {
    net::Recorder w;
    auto r = net::make_request("POST", "/api/upload", body);
    put_upload(w, r, pair::Identity{.id = "d1", .name = "Pixel", .role = "owner", .guest = std::nullopt}, "upload", saver);
    return w;
  }
  net::Recorder send(std::string_view name, std::string_view data, std::string_view dir = "") {
    return send(nlohmann::json{{"name", name}, {"data", crypto::base64_encode(data)}, {"dir", dir}}.dump());
  }
};

nlohmann::json answer(const net::Recorder& w) { return nlohmann::json::parse(w.body); }

TEST(PutUpload, SavesUnderAFreeNameAndTellsWhere) {
  Saving s;
  auto w = s.send("report.pdf", "one");
  ASSERT_EQ(w.code(), 200) << w.body;
  std::string downloads = s.home() + "/Downloads";
  EXPECT_EQ(w.body, nlohmann::ordered_json({{"ok", true}, {"path", downloads + "/report.pdf"}, {"dir", downloads}}).dump() + "\n");
  EXPECT_EQ(testing::read_file(downloads + "/report.pdf"), "one");
  EXPECT_EQ(answer(s.send("report.pdf", "two"))["path"], downloads + "/report (2).pdf");
  EXPECT_EQ(testing::read_file(downloads + "/report.pdf"), "one");
  EXPECT_EQ(answer(s.send("../../x", "x", "~"))["path"], s.home() + "/x");
  EXPECT_EQ(answer(s.send("...", "", "~/"))["path"], s.home() + "/file");
  EXPECT_NE(s.log.text().find("upload=x"), std::string::npos) << s.log.text();
  EXPECT_NE(s.log.text().find("device=Pixel"), std::string::npos);
}

TEST(PutUpload, Refusals) {
  Saving s;
  fs::create_directories(s.home() + "/full");
  for (int n = 1; n <= transfer::kFreeNamesMost; ++n) ASSERT_EQ(s.send("a.txt", "", "~/full").code(), 200);
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  auto body = [](std::string_view dir) {
    return nlohmann::json{{"name", "a.txt"}, {"data", "eA=="}, {"dir", dir}}.dump();
  };
  const Case cases[] = {
      {"not json", 400, "bad_request"},
      {R"({"name":"a","data":"%%%"})", 413, "too_large"},
      {std::string(transfer::kUploadBody + 1, ' '), 413, "too_large"},
      {body("~/.ssh"), 403, "folder_secret"},
      {body("~/gone"), 404, "folder_missing"},
      {body("rel/path"), 400, "folder_path"},
      {body("/"), 403, "folder_outside"},
      {body("~/full"), 409, "name_taken"},
  };
  for (const auto& c : cases) {
    auto w = s.send(c.body);
    EXPECT_EQ(w.code(), c.status) << c.code << " " << c.body.substr(0, 40);
    EXPECT_EQ(answer(w)["error"], c.code) << w.body;
  }
  EXPECT_FALSE(fs::exists(s.home() + "/full/a (1000).txt"));
}

TEST(PutUpload, NoFreeSlotIsBusyAtOnce) {
  Saving s;
  auto a = s.saver.slots->take();
  auto b = s.saver.slots->take();
  auto w = s.send("a.txt", "x");
  EXPECT_EQ(w.code(), 429);
  EXPECT_EQ(answer(w)["error"], "busy");
  b.reset();
  EXPECT_EQ(s.send("a.txt", "x").code(), 200);
  EXPECT_EQ(s.saver.slots->free(), 1);
}

}  // namespace
}  // namespace tolvo::httpapi
