#pragma once
// Fixtures shared by the pairing package's tests.
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pair/pair.hpp"
#include "internal/pair/store.hpp"
#include "internal/pair/watch.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::pair::testing {

// Makes every file write of this process fail (EFBIG) while it lives, as a full disk would;
// works where a read-only folder does not (tests run as root).
struct FailingWrites {
  rlimit old{};
  FailingWrites() {
    std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit tiny = old;
    tiny.rlim_cur = 1;
    setrlimit(RLIMIT_FSIZE, &tiny);
  }
  ~FailingWrites() { setrlimit(RLIMIT_FSIZE, &old); }
  FailingWrites(const FailingWrites&) = delete;
  FailingWrites& operator=(const FailingWrites&) = delete;
};

namespace fs = std::filesystem;
using nlohmann::json;

// The keeper's folder watch, seen and given up from tests.
struct KeeperWatch {
  static bool on(const Keeper& k) { return k.watch_ != nullptr; }
  static void lose(Keeper& k) {
    if (k.watch_) k.watch_->lose();
  }
};

// A data folder with a known pairing key, and the records a test writes into it by hand.
struct Data {
  tolvo::testing::TempDir tmp{"pair-devices"};
  fs::path dir = tmp.path() / "data";
  static constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

  Data() {
    EXPECT_TRUE(files::write_atomic(dir / "key", std::string(kKey) + "\n"));
  }
  std::shared_ptr<Keeper> open() const {
    auto k = Keeper::load(dir, "");
    EXPECT_TRUE(k) << k.error().message();
    return k ? *k : nullptr;
  }
  std::string epoch() const { return detail::guest_epoch(detail::sum_of(kKey)); }
  void put(const std::string& name, const json& v) const {
    ASSERT_TRUE(files::write_atomic(dir / name, v.dump(2) + "\n"));
  }
  json get(const std::string& name) const {
    auto text = files::read(dir / name);
    if (!text) return nullptr;
    return json::parse(*text);
  }
  bool exists(const std::string& name) const { return fs::exists(dir / name); }
};

inline std::string token_of(char c) { return std::string(64, c); }
inline std::string hash_of(const std::string& token) { return crypto::sha256_hex(token); }

inline json row(const std::string& id, const std::string& role, char token, json extra = json::object()) {
  json r = {{"id", id}, {"name", "Phone " + id}, {"role", role}, {"keyHash", hash_of(token_of(token))},
            {"created", "2026-01-01T00:00:00Z"}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

inline json guest_limits() { return {{"projects", {"p1"}}, {"mode", "watch"}, {"ends", "2099-01-01T00:00:00Z"}}; }

inline std::vector<std::string> ids(const std::vector<Device>& list) {
  std::vector<std::string> out;
  for (const Device& d : list) out.push_back(d.id);
  return out;
}

inline std::vector<std::string> ids_in(const json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.value("id", ""));
  return out;
}

}  // namespace tolvo::pair::testing
