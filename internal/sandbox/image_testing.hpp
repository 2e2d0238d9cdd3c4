#pragma once
// What the image area's tests share: a runner that records every command and answers as told,
// a small image tree, and a way into the manager's image methods.
#include <mutex>
#include <string>
#include <vector>

#include "internal/sandbox/sandbox_manager.hpp"

namespace tolvo::sandbox {

class FakeRunner {
 public:
  using Answer = std::function<Result<std::string>(const std::vector<std::string>&)>;
  explicit FakeRunner(Answer a = {}) : answer_(std::move(a)) {}
  Runner runner() {
    return [this](const Context&, const std::vector<std::string>& argv) -> Result<std::string> {
      Answer a;
      {
        std::lock_guard lock(mu_);
        calls_.push_back(argv);
        a = answer_;
      }
      return a ? a(argv) : Result<std::string>(std::string());
    };
  }
  void answer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls whose words after the program start with these.
  std::vector<std::vector<std::string>> calls_of(std::vector<std::string> words) {
    std::vector<std::vector<std::string>> out;
    for (auto& c : calls()) {
      if (c.size() > words.size() && std::equal(words.begin(), words.end(), c.begin() + 1)) out.push_back(c);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
  Answer answer_;
};

// Four files: a layer built on the base, one program, one settings file.
inline const TreeFile kSmallTree[] = {
    {"Dockerfile", "ARG BASE\nFROM ${BASE}\nCOPY tolvo-start /usr/local/bin/tolvo-start\nCOPY xfce /etc/tolvo-xfce\n",
     0644},
    {"base/Dockerfile", "FROM tolvo-test-rootfs:1\nLABEL tolvo.test=1\n", 0644},
    {"tolvo-start", "#!/bin/sh\necho started\n", 0755},
    {"xfce/x.xml", "<x/>\n", 0644},
};

struct ManagerTest {
  static ::tolvo::Status ensure_image(Manager& m, const Runtime& rt, const std::string& tag, bool build) {
    return m.ensure_image(Context::background(), rt, tag, build);
  }
  static ::tolvo::Status ensure_image(Manager& m, const Context& ctx, const Runtime& rt, const std::string& tag,
                                      bool build) {
    return m.ensure_image(ctx, rt, tag, build);
  }
  static bool adopt_legacy_base(Manager& m, const Runtime& rt, const std::string& base) {
    return m.adopt_legacy_base(Context::background(), rt, base);
  }
  static void build_line(Manager& m, std::string_view line) { m.build_line(line); }
  static std::string image(Manager& m) { return m.image_state(); }
  static void set_image(Manager& m, const std::string& s) { m.set_image(s); }
  static std::string note(Manager& m) {
    std::lock_guard lock(m.mu_);
    return m.image_note_;
  }
  static std::pair<int64_t, int64_t> progress(Manager& m) {
    std::lock_guard lock(m.mu_);
    return {m.done_, m.total_};
  }
  static void set_progress(Manager& m, int64_t done, int64_t total) { m.set_progress(done, total); }
  static std::pair<std::set<std::string>, bool> images_in_use(Manager& m, const Runtime& rt) {
    return m.images_in_use(Context::background(), rt);
  }
  static void drop_old_images(Manager& m, const Runtime& rt, const std::string& keep) {
    m.drop_old_images(Context::background(), rt, keep);
  }
  static ::tolvo::Status ready_base(Manager& m, const Context& ctx, const Runtime& rt, const std::string& base) {
    return m.ready_base(ctx, rt, base);
  }
  static std::string cache_dir(Manager& m) { return m.cache_dir(); }
  static std::string downloads(Manager& m) { return m.downloads(); }
  static ::tolvo::Status fetch_to(Manager& m, const std::string& url, const std::string& path, int64_t size) {
    return m.fetch_to(Context::background(), url, path, size, "docker");
  }
  static bool start_docker(Manager& m, const Context& ctx) { return m.start_docker(ctx); }
  static void docker_failed_at(Manager& m, Clock::time_point t) {
    std::lock_guard lock(m.mu_);
    m.docker_failed_ = t;
  }
};

}  // namespace tolvo::sandbox
