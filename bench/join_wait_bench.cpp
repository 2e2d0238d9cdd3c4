// Phones waiting on GET /api/join?wait=1 behind a real HTTP server on loopback, and the time
// from an owner's decision to that phone's answer. The keeper holds at most 64 live invites,
// so 256 waits stand on 64 invites, four waits each. Reference in the same run: a GET
// /api/join without wait, which answers at once. Afterwards the process's threads and open
// files must be back at their level from before.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/httpapi/joins/joins.hpp"
#include "internal/httpapi/phones/phones.hpp"
#include "internal/httpapi/server.hpp"
#include "internal/pair/invite.hpp"
#include "internal/pair/prompt.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/net/client.hpp"
#include "lib/net/server.hpp"
#include "lib/testing/testing.hpp"

namespace {

using namespace tolvo;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kInvites = 64;
constexpr int kWaitsEach = 4;
constexpr int kApproved = 16;
const std::string kSecret(64, '3');

size_t count_in(const char* dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

struct Phone {
  std::string hash, key, code, id;
};

net::ClientRequest join_call(int port, const Phone& p, const std::string& method, const std::string& query) {
  net::ClientRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/join" + query;
  req.timeout = std::chrono::seconds(40);
  req.headers.set("X-Pelk-Mobile", "1");
  req.headers.set("Content-Type", "application/json");
  req.headers.set("X-Pelk-Channel", kSecret);
  req.headers.set("X-Pelk-Join", p.hash);
  req.headers.set("X-Pelk-Join-Key", p.key);
  req.headers.set("X-Pelk-Join-Code", p.code);
  if (method == "POST") req.body = R"({"platform":"ios"})";
  return req;
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double pct_ms(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace

int main() {
  testing::TempDir dir("join-wait-bench");
  size_t threads_before = 0, fds_before = 0;
  std::vector<double> waits, firsts, reference;
  int answered = 0, approved = 0, declined = 0;
  {
    auto keeper = pair::Keeper::load(dir.path(), "");
    if (!keeper) {
      std::fprintf(stderr, "join_wait_bench: %s\n", keeper.error().what());
      return 1;
    }
    (*keeper)->invite_store().set_invite_psk([](std::string_view secret, std::string_view id) -> Result<std::string> {
      auto d = crypto::hmac_sha256(secret, id);
      return std::string(reinterpret_cast<const char*>(d.data()), d.size());
    });
    auto server = std::make_shared<httpapi::Server>();
    server->keeper = *keeper;
    server->channel_secret = kSecret;
    httpapi::Phones::Deps pd;
    pd.guards = server.get();
    pd.keeper = *keeper;
    server->groups.set(std::make_shared<httpapi::Phones>(std::move(pd)));
    httpapi::Joins::Deps jd;
    jd.guards = server.get();
    jd.keeper = *keeper;
    jd.phones = server->groups.get<httpapi::Phones>();
    // Nobody at the Mac: the owner decides from a phone, here the bench itself.
    jd.prompt = [](const Context&, const pair::Ask&) -> Result<bool> { return fail(pair::ErrNoDialog); };
    auto joins = std::make_shared<httpapi::Joins>(std::move(jd));
    server->groups.set(joins);
    net::Handler h = server->handler();

    auto lis = net::Listener::listen("127.0.0.1:0");
    if (!lis) return 1;
    int port = lis->port();
    std::string mac(32, 'M');
    std::vector<Phone> phones(kInvites);
    for (int i = 0; i < kInvites; ++i) {
      auto m = (*keeper)->invite_store().mint_invite({"Phone " + std::to_string(i), "member", "link", std::nullopt}, mac);
      if (!m) {
        std::fprintf(stderr, "join_wait_bench: %s\n", m.error().what());
        return 1;
      }
      phones[i].hash = m->link.hash();
      phones[i].id = m->info.id;
      phones[i].key = crypto::base64_encode(crypto::random_bytes(32));
      char code[8];
      std::snprintf(code, sizeof code, "%04d", 1000 + i);
      phones[i].code = code;
    }

    threads_before = count_in("/proc/self/task");
    fds_before = count_in("/proc/self/fd");
    {
      net::Server http(h, net::ServerOptions{});
      std::thread serving([&] { std::ignore = http.serve(*lis); });

      for (auto& p : phones) std::ignore = net::fetch(Context::background(), join_call(port, p, "POST", ""));
      // The reference: answers that wait for nothing, same route and headers.
      for (int round = 0; round < 4; ++round) {
        for (auto& p : phones) {
          auto t0 = Steady::now();
          std::ignore = net::fetch(Context::background(), join_call(port, p, "GET", ""));
          reference.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
        }
      }

      std::vector<Steady::time_point> decided(kInvites);
      std::vector<std::vector<double>> got(kInvites);
      std::mutex mu;
      std::atomic<int> ok{0}, answers{0}, denied{0};
      std::vector<std::thread> waiters;
      for (int i = 0; i < kInvites; ++i) {
        for (int k = 0; k < kWaitsEach; ++k) {
          waiters.emplace_back([&, i] {
            auto res = net::fetch(Context::background(), join_call(port, phones[i], "GET", "?wait=1"));
            auto at = Steady::now();
            if (!res) return;
            ++answers;
            if (res->status == 200 && res->body.find("\"approved\"") != std::string::npos) ++ok;
            if (res->status == 200 && res->body.find("\"denied\"") != std::string::npos) ++denied;
            std::lock_guard l(mu);
            got[i].push_back(std::chrono::duration<double, std::milli>(at - decided[i]).count());
          });
        }
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));  // every wait is in
      for (int i = 0; i < kInvites; ++i) {
        {
          std::lock_guard l(mu);
          decided[i] = Steady::now();
        }
        // A Mac keeps at most 20 phones: the first 16 are let in, the others declined.
        std::string fp = pair::key_print(phones[i].key);
        std::optional<Error> failed;
        if (i < kApproved) {
          if (auto a = joins->admit_join(phones[i].id, phones[i].code, fp); !a) failed = a.error();
        } else if (auto d = joins->decline_join(phones[i].id, phones[i].code, fp); !d) {
          failed = d.error();
        }
        if (failed) std::fprintf(stderr, "join_wait_bench: no decision: %s\n", failed->what());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      for (auto& t : waiters) t.join();
      for (auto& g : got) {
        if (g.empty()) continue;
        firsts.push_back(*std::min_element(g.begin(), g.end()));
        waits.insert(waits.end(), g.begin(), g.end());
      }
      answered = answers.load();
      approved = ok.load();
      declined = denied.load();
      std::ignore = http.shutdown(Context::background().with_timeout(std::chrono::seconds(3)));
      serving.join();
    }
    joins->stop();
    server->groups.get<httpapi::Phones>()->stop();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  size_t threads_after = count_in("/proc/self/task"), fds_after = count_in("/proc/self/fd");
  std::printf("waits answered: %d of %d; approved answers: %d (%d phones let in; a later wait of the same phone takes a fresh token), denied: %d\n",
              answered, kInvites * kWaitsEach, approved, kApproved, declined);
  std::printf("decision to first answer of its phone: median %.2f ms, p99 %.2f ms, max %.2f ms (limit median 50 ms)\n",
              median_ms(firsts), pct_ms(firsts, 0.99), pct_ms(firsts, 1.0));
  std::printf("decision to every wait's answer: median %.2f ms, p99 %.2f ms\n", median_ms(waits), pct_ms(waits, 0.99));
  std::printf("reference, an answer that waits for nothing: median %.2f ms, p99 %.2f ms\n", median_ms(reference),
              pct_ms(reference, 0.99));
  std::printf("threads %zu -> %zu, open files %zu -> %zu\n", threads_before, threads_after, fds_before, fds_after);
  bool pass = median_ms(firsts) < 50 && pct_ms(firsts, 1.0) < 25'000 && answered == kInvites * kWaitsEach && threads_after <= threads_before &&
              fds_after <= fds_before;
  std::printf("%s\n", pass ? "within the limits" : "OVER THE LIMITS");
  return pass ? 0 : 1;
}
