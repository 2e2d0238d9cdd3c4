// The store, the feed and the download against a loopback HTTPS server with a CA of this run.
#include "Tolvo_Companion/core/update/feed.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "lib/crypto/crypto.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/tls.hpp"

namespace tolvo::companion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvo::testing::HttpsServer;
using tolvo::testing::TempDir;
using Reply = HttpsServer::Reply;
using Outcome = UpdateDownload::Outcome;

// Trusts the servers' CAs for the feed and the download while it lives.
struct TrustCa {
  TempDir dir;
  explicit TrustCa(std::initializer_list<const HttpsServer*> servers) {
    auto file = dir.path() / "ca.pem";
    std::ofstream f(file);
    for (auto* s : servers) f << tolvo::testing::read_file(s->ca_file());
    f.close();
    ::setenv("TOLVO_TEST_CA", file.c_str(), 1);
  }
  ~TrustCa() { ::unsetenv("TOLVO_TEST_CA"); }
};

Reply reply(int status, std::string body = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

const std::string kManifest =
    R"({"version":"0.22.0","url":"https://127.0.0.1/x.tar.gz","size":3,"sha256":")" + std::string(64, 'b') + R"("})";

TEST(UpdateStore, RemembersOneDismissedVersionAndReadsDamageAsNone) {
  TempDir dir;
  const auto folder = dir.path() / "Tolvo";
  EXPECT_EQ(UpdateStore::dismissed(folder), std::nullopt);
  UpdateStore::dismiss(folder, "1.5");
  EXPECT_EQ(UpdateStore::dismissed(folder), "1.5");
  UpdateStore::dismiss(folder, "1.6");
  EXPECT_EQ(UpdateStore::dismissed(folder), "1.6");
  EXPECT_EQ(tolvo::testing::read_file(UpdateStore::file(folder)), R"({"dismissed":"1.6"})");
  struct stat st {};
  ASSERT_EQ(::stat(UpdateStore::file(folder).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* damaged : {"{", R"({"dismissed":3})", "[]", ""}) {
    std::ofstream(UpdateStore::file(folder)) << damaged;
    EXPECT_EQ(UpdateStore::dismissed(folder), std::nullopt) << damaged;
  }
}

TEST(UpdateFeed, AddressSystemAndEveryAnswer) {
  EXPECT_EQ(UpdateFeed::manifest_url({{"TolvoDownloads", "https://dl.example.org/"}}),
            "https://dl.example.org/companion/latest.json");
  EXPECT_EQ(UpdateFeed::manifest_url({{"TolvoDownloads", "http://dl.example.org/"}}), std::nullopt);
  EXPECT_EQ(UpdateFeed::manifest_url(nlohmann::json::object()), std::nullopt);
  EXPECT_EQ(UpdateFeed::padded_version("2.36"), "2.36.0");
  EXPECT_EQ(UpdateFeed::padded_version("2"), "2.0.0");
  EXPECT_EQ(UpdateFeed::padded_version("2.39.1"), "2.39.1");
  EXPECT_EQ(UpdateFeed::padded_version("2.40-rc1"), "2.40.0");
  const std::string system = UpdateFeed::system();
  EXPECT_EQ(std::count(system.begin(), system.end(), '.'), 2) << system;

  HttpsServer plain_target([](const auto&) { return reply(200, kManifest); });
  HttpsServer elsewhere([](const auto&) { return reply(200, kManifest); });
  HttpsServer s([&](const HttpsServer::Request& r) {
    if (r.target == "/ok/companion/latest.json") {
      EXPECT_EQ(r.header("Accept"), "application/json");
      return reply(200, kManifest);
    }
    if (r.target == "/big/companion/latest.json") return reply(200, std::string(70000, ' ') + kManifest);
    if (r.target == "/bad/companion/latest.json") return reply(200, "{\"version\":1}");
    if (r.target == "/gone/companion/latest.json") return reply(404);
    if (r.target == "/broken/companion/latest.json") return reply(500);
    if (r.target == "/silent/companion/latest.json") {
      Reply q;
      q.silent = true;
      return q;
    }
    Reply q = reply(302);
    if (r.target == "/to-http/companion/latest.json") q.headers = {{"Location", "http://127.0.0.1:9/x"}};
    else q.headers = {{"Location", elsewhere.origin() + "/companion/latest.json"}};
    return q;
  });
  TrustCa trust({&s, &elsewhere});
  auto at = [&](const std::string& base, Context ctx = Context::background()) {
    return UpdateFeed::latest(ctx, UpdateManifest::address(s.origin() + base));
  };
  auto notice = [](const auto& r) { return std::get_if<UpdateNotice>(&r) ? std::get<UpdateNotice>(r).text : "manifest"; };
  EXPECT_EQ(notice(at("/ok")), "manifest");
  EXPECT_EQ(std::get<UpdateManifest>(at("/ok")).version, "0.22.0");
  EXPECT_EQ(notice(at("/big")), UpdateManifest::unreadable.text);
  EXPECT_EQ(notice(at("/bad")), UpdateManifest::unreadable.text);
  EXPECT_EQ(notice(at("/gone")), UpdateManifest::unreadable.text);
  EXPECT_EQ(notice(at("/broken")), UpdateFeed::unreachable.text);
  EXPECT_EQ(notice(at("/silent", Context::background().with_timeout(1500ms))), UpdateFeed::unreachable.text);
  EXPECT_EQ(notice(at("/to-http")), UpdateFeed::unreachable.text);
  EXPECT_EQ(notice(at("/to-elsewhere")), "manifest");
  // No address: no request at all.
  size_t before = s.requests();
  EXPECT_EQ(notice(UpdateFeed::latest(Context::background(), std::nullopt)), UpdateFeed::unreachable.text);
  EXPECT_EQ(s.requests(), before);
  // A server this run's CA did not sign is not reached.
  ::unsetenv("TOLVO_TEST_CA");
  EXPECT_EQ(notice(at("/ok")), UpdateFeed::unreachable.text);
}

TEST(UpdateDownload, SizeRulesAndTheDestinationOnlyAfterAWhole200) {
  const std::string body(100000, 'p');
  HttpsServer elsewhere([&](const auto&) { return reply(200, body); });
  HttpsServer s([&](const HttpsServer::Request& r) {
    Reply q = reply(200, body);
    if (r.target == "/long") q.length = body.size() + 1;
    else if (r.target == "/short") q.length = body.size() - 1;
    else if (r.target == "/unannounced") q.announce = false;
    else if (r.target == "/extra") {
      q.announce = false;
      q.body += "x";
    } else if (r.target == "/403") q = reply(403, body);
    else if (r.target == "/404") q = reply(404, "missing");
    else if (r.target == "/to-http") {
      q = reply(302);
      q.headers = {{"Location", "http://127.0.0.1:9/pkg"}};
    } else if (r.target == "/to-elsewhere") {
      q = reply(302);
      q.headers = {{"Location", elsewhere.origin() + "/pkg"}};
    }
    return q;
  });
  TrustCa trust({&s, &elsewhere});
  TempDir dir;
  const auto dest = dir.path() / "pkg.tar.gz";
  struct Case {
    std::string path;
    Outcome want;
  };
  const Case cases[] = {
      {"/exact", Outcome::done},          {"/long", Outcome::too_big},   {"/short", Outcome::too_big},
      {"/unannounced", Outcome::done},    {"/extra", Outcome::too_big},  {"/403", Outcome::failed},
      {"/404", Outcome::failed},          {"/to-http", Outcome::failed}, {"/to-elsewhere", Outcome::done},
  };
  for (const auto& c : cases) {
    std::ofstream(dest) << "before";
    EXPECT_EQ(UpdateDownload::fetch(Context::background(), s.origin() + c.path, int64_t(body.size()), dest), c.want)
        << c.path;
    if (c.want == Outcome::done) {
      EXPECT_EQ(UpdateDownload::size_of(dest), int64_t(body.size())) << c.path;
    } else {
      EXPECT_EQ(tolvo::testing::read_file(dest), "before") << c.path;
    }
    // Nothing but the destination is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << c.path;
  }
}

TEST(UpdateDownload, FileDigestAndSize) {
  TempDir dir;
  EXPECT_EQ(UpdateDownload::sha256_of(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(UpdateDownload::size_of(dir.path() / "missing"), -1);
  EXPECT_EQ(UpdateDownload::size_of(dir.path()), -1);
  std::ofstream(dir.path() / "empty").close();
  EXPECT_EQ(UpdateDownload::sha256_of(dir.path() / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // More than one 1 MiB read.
  std::ofstream(dir.path() / "big") << std::string((3 << 20) + 5, 'a');
  auto want = tolvo::testing::read_file(dir.path() / "big");
  EXPECT_EQ(UpdateDownload::sha256_of(dir.path() / "big"), crypto::sha256_hex(want));
}

}  // namespace
}  // namespace tolvo::companion
