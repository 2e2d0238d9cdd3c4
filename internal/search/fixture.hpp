#pragma once
// Transcripts for the index's tests, read through counting readers.
#include <condition_variable>
#include <map>
#include <mutex>

#include "internal/search/search.hpp"
#include "lib/files/files.hpp"

namespace tolvo::search::testing {

struct Transcripts {
  struct One {
    std::vector<moxel::Message> rows;
    int64_t size = 1;
    bool fail = false;  // the reader fails to parse it
    std::string agent = "claude";
  };
  std::mutex mu;
  std::map<std::string, One> files;  // by thread id
  std::map<std::string, int> reads;
  std::vector<std::string> order;  // ids as their files were asked for
  bool gated = false;              // file() waits while set
  std::condition_variable cv;

  void gate(bool on) {
    {
      std::lock_guard g(mu);
      gated = on;
    }
    cv.notify_all();
  }

  void put(const std::string& id, std::vector<std::pair<std::string, std::string>> texts, int64_t size = 1) {
    One o;
    o.size = size;
    int n = 0;
    for (auto& [text, ts] : texts) {
      o.rows.push_back({.id = id + "-" + std::to_string(n++), .role = "user", .type = "message", .text = text, .at = ts});
    }
    std::lock_guard g(mu);
    files[id] = std::move(o);
  }
  int read_count(const std::string& id) {
    std::lock_guard g(mu);
    return reads[id];
  }

  Readers readers() {
    return {
        .file = [this](const std::string& id) -> Result<moxel::TranscriptFile> {
          std::unique_lock g(mu);
          cv.wait(g, [&] { return !gated; });
          order.push_back(id);
          auto it = files.find(id);
          if (it == files.end()) return fail_wrap("moxel", files::ErrNotExist);
          return moxel::TranscriptFile{.path = "/t/" + id, .size = it->second.size, .agent = it->second.agent};
        },
        .read_claude = [this](const Context&, const std::string& path) -> Result<moxel::Session> {
          std::lock_guard g(mu);
          std::string id = path.substr(3);
          ++reads[id];
          auto it = files.find(id);
          if (it == files.end()) return fail(moxel::unavailable("SESSION_FILE_MISSING"));
          if (it->second.fail) return fail(moxel::unavailable("PARSE_FAILED"));
          return moxel::Session{.rows = it->second.rows};
        },
        .read_other = [this](const Context&, const std::string& id) -> Result<std::shared_ptr<const moxel::Session>> {
          std::lock_guard g(mu);
          ++reads[id];
          return std::make_shared<const moxel::Session>(moxel::Session{.rows = files.at(id).rows});
        },
    };
  }
};

// Runs one warm-up over the threads and waits for it.
inline void warm_now(Index& ix, const std::vector<Meta>& list) {
  ASSERT_TRUE(ix.warm(Context::background(), list, std::chrono::seconds(-1)));
  ix.wait();
}

}  // namespace tolvo::search::testing
