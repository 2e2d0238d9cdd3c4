#include "internal/acp/folders.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lib/testing/testing.hpp"

namespace tolvo::acp {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

TEST(Projects, IdsAndNames) {
  // The digest of "/tmp/x", taken with sha256sum.
  Project p = new_project("/tmp/x", "");
  EXPECT_EQ(p.id, "acp-2e56aa36f538b33b");
  EXPECT_EQ(p.name, "x");
  EXPECT_EQ(new_project("/tmp/x", "Mine").name, "Mine");
  EXPECT_EQ(new_project("/tmp/x", "Mine").id, p.id);
}

class ProjectsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(tmp_.path()).string();
    dir_ = base_ + "/acp";
    file_ = dir_ + "/projects.json";
    fs::create_directories(base_ + "/x");
    write_file(base_ + "/afile", "");
    fs::create_directory_symlink(base_ + "/x", base_ + "/link");
  }
  testing::TempDir tmp_{"tolvo-projects"};
  std::string base_, dir_, file_;
};

TEST_F(ProjectsFiles, Add) {
  auto projects = open_projects(dir_);
  EXPECT_TRUE(projects->list().empty());
  struct Case {
    const char* name;
    std::string path;
    std::string want_path;  // empty: refused with ErrNotFolder
  };
  const Case cases[] = {
      {"trailing separator", base_ + "/x/", base_ + "/x"},
      {"dot elements", base_ + "/./x/.", base_ + "/x"},
      {"link to a folder", base_ + "/link", base_ + "/link"},
      {"a file", base_ + "/afile", ""},
      {"missing", base_ + "/nope", ""},
      {"relative", "x/y", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    auto got = projects->add(c.path);
    if (c.want_path.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().is(ErrNotFolder)) << c.name;
      EXPECT_EQ(got.error().message(), "acp: a project must be an absolute path to a folder");
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->path, c.want_path) << c.name;
      EXPECT_EQ(*got, new_project(c.want_path, "")) << c.name;
    }
  }
  const Project x = new_project(base_ + "/x", ""), link = new_project(base_ + "/link", "");
  EXPECT_EQ(projects->list(), (std::vector<Project>{x, link}));
  EXPECT_EQ(read_file(file_), "{\n  \"projects\": [\n    {\n      \"id\": \"" + x.id + "\",\n      \"name\": \"x\",\n"
                              "      \"path\": \"" + x.path + "\"\n    },\n    {\n      \"id\": \"" + link.id +
                              "\",\n      \"name\": \"link\",\n      \"path\": \"" + link.path + "\"\n    }\n  ]\n}\n");
  EXPECT_EQ((fs::status(file_).permissions() & fs::perms::all), fs::perms(0600));
  EXPECT_EQ((fs::status(dir_).permissions() & fs::perms::all), fs::perms(0700));

  // A folder already listed comes back without the file being written again.
  fs::remove(file_);
  auto again = projects->add(base_ + "/x");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, x);
  EXPECT_FALSE(fs::exists(file_));

  EXPECT_EQ(projects->get(x.id), x);
  EXPECT_EQ(projects->get("acp-0000000000000000"), std::nullopt);
  EXPECT_EQ(projects->for_path(base_ + "/x/./"), x);
  EXPECT_EQ(projects->for_path(""), std::nullopt);
}

TEST_F(ProjectsFiles, OpenMendsTheStoredList) {
  const std::string x = base_ + "/x";
  write_file(file_, R"({"projects": [
    {"id": "acp-ffffffffffffffff", "name": "", "path": ")" + x + R"("},
    {"id": "acp-1", "name": "second", "path": ")" + x + R"(/"},
    {"id": "acp-2", "name": "rel", "path": "x/y"},
    {"id": "acp-3", "name": "Other", "path": "/nowhere//else/"}
  ]})");
  auto projects = open_projects(dir_);
  const Project want_x = new_project(x, ""), other = new_project("/nowhere/else", "Other");
  EXPECT_EQ(projects->list(), (std::vector<Project>{want_x, other}));

  // Removing writes the computed ids; an unknown id writes nothing.
  ASSERT_TRUE(projects->remove(want_x.id).value());
  std::string after = read_file(file_);
  EXPECT_NE(after.find(other.id), std::string::npos) << after;
  fs::remove(file_);
  EXPECT_FALSE(projects->remove("acp-0000000000000000").value());
  EXPECT_FALSE(fs::exists(file_));
  ASSERT_TRUE(projects->remove(other.id).value());
  EXPECT_EQ(read_file(file_), "{\n  \"projects\": []\n}\n");
  EXPECT_TRUE(open_projects(dir_)->list().empty());

  // A damaged file is set aside, kept as it was, and warned of.
  for (const char* bad : {"", "{not json", R"({"projects": {"path": "/x"}})", R"({"projects": [{"path": 5}]})"}) {
    SCOPED_TRACE(bad);
    write_file(file_, bad);
    testing::LogFile log;
    EXPECT_TRUE(open_projects(dir_, *log.logger())->list().empty());
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_NE(log.text().find("damaged file set aside"), std::string::npos) << log.text();
    int kept = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (!e.path().filename().string().starts_with("projects.json.damaged-")) continue;
      ++kept;
      EXPECT_EQ(read_file(e.path()), bad);
      fs::remove(e.path());
    }
    EXPECT_EQ(kept, 1);
  }
}

// A failed save leaves the list as it was.
TEST_F(ProjectsFiles, FailedSaveChangesNothing) {
  auto blocked = open_projects(base_ + "/afile");  // its folder cannot be made
  EXPECT_FALSE(blocked->add(base_ + "/x"));
  EXPECT_TRUE(blocked->list().empty());

  auto projects = open_projects(dir_);
  auto x = projects->add(base_ + "/x");
  ASSERT_TRUE(x);
  fs::remove(file_);
  fs::create_directories(file_ + "/full");  // the rename cannot replace a folder
  EXPECT_FALSE(projects->remove(x->id));
  EXPECT_EQ(projects->list(), std::vector<Project>{*x});
}

}  // namespace
}  // namespace tolvo::acp
