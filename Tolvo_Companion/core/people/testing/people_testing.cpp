#include "Tolvo_Companion/core/people/testing/people_testing.hpp"

#include <fstream>

#include "lib/base/context.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion::testing {

namespace {
Task<void> refresh(Bridge& bridge, bool& done) {
  co_await bridge.refresh();
  done = true;
}
}  // namespace

bool refreshed(Bridge& bridge, ManualExecutor& ex) {
  bool done = false;
  bridge.spawn(refresh(bridge, done));
  return ex.run_until([&] { return done; });
}

bool drive(ManualExecutor& ex, const std::function<bool()>& pred, std::chrono::milliseconds step,
           std::chrono::milliseconds real) {
  auto end = std::chrono::steady_clock::now() + tolvo::testing::slack(real);
  while (std::chrono::steady_clock::now() < end) {
    if (ex.run_until(pred, std::chrono::milliseconds(20))) return true;
    ex.advance(step);
    if (pred()) return true;
  }
  return false;
}

std::function<Time()> wall_of(const ManualExecutor& ex) {
  auto base = std::chrono::system_clock::now();
  auto start = ex.now();
  return [&ex, base, start] {
    return base + std::chrono::duration_cast<std::chrono::system_clock::duration>(ex.now() - start);
  };
}

Result<std::string> read_qr(const std::string& png) {
  tolvo::testing::TempDir dir;
  auto file = dir.path() / "code.png";
  std::ofstream(file, std::ios::binary) << png;
  auto out = TRY(proc::run(Context::background().with_timeout(std::chrono::seconds(30)),
                           proc::Spec{.argv = {"zbarimg", "--raw", "-q", file.string()}}));
  if (!out.exit.ok()) return failf("zbarimg: exit {}: {}", out.exit.code, out.err);
  std::string text = out.out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

Result<std::string> invite_hash(std::string_view link) {
  auto hash = link.find("#v1.");
  if (hash == std::string_view::npos) return fail("test: no v1. fragment in the link");
  auto rest = link.substr(hash + 4);
  auto id = TRY(crypto::base64_decode(rest.substr(0, rest.find('.')), crypto::B64::UrlRaw));
  return crypto::sha256_hex(id);
}

}  // namespace tolvo::companion::testing
