// One real install: npm and node against a registry stand-in on a loopback port.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/acp/bins.hpp"
#include "internal/acp/process.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/net/testing/testutil.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::acp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPkg = "@tolvo-test/fake-acp";

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

TEST(BinsInstall, RealNpmInstallsACopyThatNodeRuns) {
  if (!proc::look_path("npm") || !proc::look_path("node")) GTEST_SKIP() << "npm and node are not installed";
  testing::TempDir tmp;
  // npm reads no user settings and keeps its cache here, so nothing reaches the real registry.
  std::vector<std::string> npm_env =
      proc::merge_env(without(proc::current_env(), {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}),
                      {"npm_config_cache=" + (tmp.path() / "cache").string(),
                       "npm_config_userconfig=" + (tmp.path() / "npmrc").string(),
                       "npm_config_globalconfig=" + (tmp.path() / "npmrc-global").string()});

  fs::path src = tmp.path() / "src";
  testing::write_file(src / "package.json",
                      nlohmann::json{{"name", kPkg}, {"version", "1.0.0"}, {"bin", {{"fake-acp", "bin/fake-acp.js"}}}}
                          .dump());
  testing::write_file(src / "bin/fake-acp.js",
                      "#!/usr/bin/env node\nconsole.log('fake acp ' + process.argv.slice(2).join(' '));\n",
                      fs::perms(0755));
  // A cache of its own, so the install below has to fetch the tarball from the stand-in.
  proc::Spec pack{.argv = {"npm", "pack", "--pack-destination", tmp.path().string()},
                  .env = proc::merge_env(npm_env, {"npm_config_cache=" + (tmp.path() / "pack-cache").string()}),
                  .inherit_env = false,
                  .dir = src};
  auto packed = proc::run(Context::background().with_timeout(60s), pack);
  ASSERT_TRUE(packed.has_value()) << packed.error().message();
  ASSERT_TRUE(packed->exit.ok()) << packed->err;
  std::string tarball = testing::read_file(tmp.path() / "tolvo-test-fake-acp-1.0.0.tgz");
  ASSERT_FALSE(tarball.empty()) << packed->out;

  std::atomic<int> documents = 0, downloads = 0;
  std::atomic<int> port = 0;  // read by the server's thread, set once it listens
  net::testing::TestServer registry([&](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/" + kPkg) {
      ++documents;
      std::string url = fmt::format("http://127.0.0.1:{}/tarballs/fake-acp-1.0.0.tgz", port.load());
      nlohmann::json version = {
          {"name", kPkg},
          {"version", "1.0.0"},
          {"bin", {{"fake-acp", "bin/fake-acp.js"}}},
          {"dist",
           {{"tarball", url},
            {"shasum", crypto::hex_encode(digest(EVP_sha1(), tarball))},
            {"integrity", "sha512-" + crypto::base64_encode(digest(EVP_sha512(), tarball))}}}};
      nlohmann::json doc = {{"name", kPkg}, {"dist-tags", {{"latest", "1.0.0"}}}, {"versions", {{"1.0.0", version}}}};
      w.header().set("Content-Type", "application/json");
      w.write(doc.dump());
    } else if (r.path == "/tarballs/fake-acp-1.0.0.tgz") {
      ++downloads;
      w.header().set("Content-Type", "application/octet-stream");
      w.write(tarball);
    } else {
      w.write_header(404);
    }
  });
  port = registry.port;

  // No agents folder yet: the first check has to make it before npm can run there.
  fs::path agents = tmp.path() / "agents";
  Bins bins(agents);
  bins.search_path = testing::search_path();
  bins.environ = proc::merge_env(npm_env, {"npm_config_registry=" + registry.url("/")});
  testing::LogFile log;
  bins.log = log.logger();
  std::vector<std::string> command = {"npx", "-y", kPkg, "--flag"};
  EXPECT_EQ(bins.resolve(command, {"A=1"}).how, "npx");
  bins.wait();
  std::string log_text = log.text();
  EXPECT_NE(log_text.find("msg=agents result=installed package=@tolvo-test/fake-acp version=1.0.0 was=\"\" ms="),
            std::string::npos)
      << log_text;
  EXPECT_GE(documents.load(), 1);
  EXPECT_EQ(downloads.load(), 1);

  auto r = bins.resolve(command, {"A=1"});
  ASSERT_EQ(r.how, "bin") << log_text;
  fs::path copy = agents / "tolvo-test+fake-acp@1.0.0";
  ASSERT_EQ(r.command.size(), 3u);
  EXPECT_TRUE(fs::path(r.command[0]).is_absolute());
  EXPECT_EQ(r.command[1], (copy / "node_modules" / kPkg / "bin/fake-acp.js").string());
  EXPECT_EQ(r.command[2], "--flag");
  ASSERT_EQ(r.env.size(), 2u);
  EXPECT_EQ(r.env[0], "A=1");
  EXPECT_TRUE(r.env[1].starts_with("PATH=" + (copy / "node_modules/.bin").string() + ":")) << r.env[1];
  EXPECT_EQ(testing::read_file(copy / ".tolvo-ready"),
            R"({"package":"@tolvo-test/fake-acp","version":"1.0.0","script":"node_modules/@tolvo-test/fake-acp/bin/fake-acp.js"})");
  for (const auto& e : fs::directory_iterator(agents)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".install-")) << e.path();
  }
  EXPECT_TRUE(fs::exists(agents / "checked.json"));

  auto ran = proc::run(Context::background().with_timeout(30s), proc::Spec{.argv = r.command, .env = r.env});
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->out, "fake acp --flag\n") << ran->err;
}

}  // namespace
}  // namespace tolvo::acp
