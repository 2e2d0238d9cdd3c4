#pragma once
// A git repository in a temporary folder for tests and benchmarks, with a home and a temporary
// folder of its own so that neither the user's configuration nor other runs come in.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/review/review.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::review::testrepo {

namespace fs = std::filesystem;

class Repo {
  testing::TempDir tmp_{"review-test"};
  fs::path base_ = fs::canonical(tmp_.path());

 public:
  explicit Repo(bool init = true) {
    fs::create_directories(home());
    fs::create_directories(temp());
    fs::create_directories(dir);
    if (init) {
      git({"init", "-q", "-b", "main"});
    }
  }

  const fs::path& base() const { return base_; }
  fs::path home() const { return base_ / "home"; }
  fs::path temp() const { return base_ / "tmp"; }
  const fs::path dir = base_ / "repo";

  std::vector<std::string> env() const {
    auto own = proc::current_env();
    // The run's own git settings stay out.
    std::erase_if(own, [](const std::string& v) { return v.starts_with("GIT_"); });
    return proc::merge_env(own,
                           {"HOME=" + home().string(), "TMPDIR=" + temp().string(), "GIT_CONFIG_NOSYSTEM=1",
                            "GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@example.com", "GIT_COMMITTER_NAME=t",
                            "GIT_COMMITTER_EMAIL=t@example.com"});
  }
  Git review() const { return Git(env()); }

  // Plain git, as a user runs it (nothing hardened); throws when it fails.
  std::string git(std::vector<std::string> args, const fs::path& in = {}) const {
    auto out = try_git(std::move(args), in);
    if (!out.exit.ok()) throw std::runtime_error("git failed: " + out.err);
    return out.out;
  }
  proc::Output try_git(std::vector<std::string> args, const fs::path& in = {}) const {
    args.insert(args.begin(), "git");
    auto out = proc::run(Context::background(), proc::Spec{.argv = args, .env = env(), .inherit_env = false,
                                                           .dir = in.empty() ? dir : in});
    if (!out) throw std::runtime_error("git did not run: " + out.error().message());
    return *out;
  }
  void write(const std::string& rel, std::string_view data) const { testing::write_file(dir / rel, data); }
  void commit(const std::string& msg = "c") const {
    git({"add", "-A"});
    git({"commit", "-q", "--allow-empty", "-m", msg});
  }
  // The benches' work tree: 10,000 tracked files in 100 folders, 20 of them changed and 5 new,
  // warm (a user's own status has refreshed the index once).
  void bench_tree() const {
    for (int d = 0; d < 100; ++d) {
      for (int f = 0; f < 100; ++f) {
        std::string body;
        for (int l = 0; l < 12; ++l) {
          body += "dir " + std::to_string(d) + " file " + std::to_string(f) + " line " + std::to_string(l) + "\n";
        }
        write("src/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", body);
      }
    }
    commit("base");
    for (int i = 0; i < 20; ++i) write("src/d" + std::to_string(i * 5) + "/f7.txt", "changed " + std::to_string(i) + "\n");
    for (int i = 0; i < 5; ++i) write("new/u" + std::to_string(i) + ".txt", "new\n");
    git({"status", "--porcelain"});
  }
};

}  // namespace tolvo::review::testrepo
