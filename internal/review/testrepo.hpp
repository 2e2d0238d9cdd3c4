#pragma once
#include <unistd.h>

// A git repository in a temporary folder for tests and benchmarks, with a home and a temporary
// folder of its own so that neither the user's configuration nor other runs come in.
#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/review/review.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::review::testrepo {

namespace fs = std::filesystem;

// The git of this process's search path, as a child given that path finds it; empty when none.
inline fs::path git_program() {
  std::string path = testing::search_path();
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find(':', at);
    if (end == std::string::npos) end = path.size();
    fs::path p = fs::path(path.substr(at, end - at)) / "git";
    if (end > at && ::access(p.c_str(), X_OK) == 0) return p;
    at = end + 1;
  }
  return {};
}

class Repo {
  testing::TempDir tmp_{"review-test"};
  fs::path base_ = fs::canonical(tmp_.path());

 public:
  // at: where the work tree goes (a folder of a bridge's home, say); empty: beside home.
  explicit Repo(bool init = true, const fs::path& at = {}) : dir(at.empty() ? base_ / "repo" : at) {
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
  const fs::path dir;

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

// A repository set up so that plain git runs programs of the folder's choosing: content
// filters named in the user's configuration (one with a dotted name), textconv, a hooks path,
// fsmonitor, an external diff, and a submodule with a filter of its own; then a change to
// each file, of the same size, so git must read the content to tell. Each program, when it
// runs, leaves a mark of its name; index and head are as the set-up left them.
class Hostile {
 public:
  explicit Hostile(const Repo& r) : marks_dir(r.base() / "marks") {
    fs::create_directories(marks_dir);
    // Whatever PATH git hands the program, it finds its tools.
    auto mark = [&](const std::string& name) {
      return "PATH=/usr/bin:/bin:$PATH\ntouch '" + (marks_dir / name).string() + "'";
    };
    sub.write("s.txt", "one\n");
    sub.write(".gitattributes", "*.txt filter=subf\n");
    sub.commit();
    r.write("a.txt", "one\n");
    r.write("b.dat", "one\n");
    r.write(".gitignore", "ignored.txt\n");
    r.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.dir.string(), "sub"});
    r.commit();

    // Installed after the commit, which plain git made.
    auto program = [&](const std::string& name, const std::string& then) {
      fs::path p = r.base() / "bin" / name;
      testing::write_script(p, mark(name) + "\n" + then + "\n");
      return p.string();
    };
    testing::write_file(r.home() / ".gitconfig", "[filter \"evil\"]\n\tclean = " + program("clean", "cat") +
                                                     "\n\tsmudge = " + program("smudge", "cat") +
                                                     "\n\trequired = true\n[filter \"a.b\"]\n\tclean = " +
                                                     program("dotted", "cat") + "\n[diff \"tc\"]\n\ttextconv = " +
                                                     program("textconv", "cat \"$1\"") + "\n");
    r.write(".gitattributes", "*.txt filter=evil diff=tc\n*.dat filter=a.b\n");
    const fs::path hooks = r.base() / "hooks";
    for (const char* h : {"pre-commit", "post-index-change", "post-checkout", "reference-transaction"})
      testing::write_script(hooks / h, mark("hook") + "\n");
    testing::write_script(r.base() / "fsmonitor", mark("fsmonitor") + "\nexit 1\n");
    testing::write_script(r.base() / "external", mark("external") + "\n");
    r.git({"config", "core.hooksPath", hooks.string()});
    r.git({"config", "core.fsmonitor", (r.base() / "fsmonitor").string()});
    r.git({"config", "diff.external", (r.base() / "external").string()});
    r.git({"config", "filter.subf.clean", program("sub", "cat")}, r.dir / "sub");
    r.write("a.txt", "two\n");
    r.write("b.dat", "two\n");
    r.write("sub/s.txt", "two\n");
    r.write("new.txt", "new\n");
    r.write("ignored.txt", "x\n");
    index = testing::read_file(r.dir / ".git/index");
    head = r.git({"rev-parse", "HEAD"});
  }

  // The names of the programs that ran, sorted.
  std::vector<std::string> marks() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(marks_dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Every program's name, as plain git leaves them.
  static std::vector<std::string> all_marks() {
    return {"clean", "dotted", "external", "fsmonitor", "hook", "smudge", "sub", "textconv"};
  }

  Repo sub;
  fs::path marks_dir;
  std::string index, head;
};

}  // namespace tolvo::review::testrepo
