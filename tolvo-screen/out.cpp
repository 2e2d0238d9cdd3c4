#include "tolvo-screen/out.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

namespace tolvo::helper {
namespace {

// One entry of the writer's queue: a frame to write, a flush waiter to wake, or the end.
struct Flush {
  std::mutex* mu;
  std::condition_variable* cv;
  bool* done;
};
struct End {};
using Task = std::variant<std::string, Flush, End>;

bool write_all(std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The writer lives for the whole process and is never joined: every way out of the helper is
// an exit after the queue has been written (or a failed write, which exits itself).
class Writer {
 public:
  Writer() : thread_([this] { run(); }) { thread_.detach(); }

  void push(Task t) {
    {
      std::lock_guard l(mu_);
      queue_.push_back(std::move(t));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      Task t;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !queue_.empty(); });
        t = std::move(queue_.front());
        queue_.pop_front();
      }
      if (auto* s = std::get_if<std::string>(&t)) {
        if (!write_all(*s)) std::_Exit(0);
      } else if (auto* f = std::get_if<Flush>(&t)) {
        std::lock_guard l(*f->mu);
        *f->done = true;
        f->cv->notify_all();
      } else {
        std::_Exit(0);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::thread thread_;
};

Writer& writer() {
  static Writer* w = new Writer();  // never destroyed: static destructors must not race it
  return *w;
}

}  // namespace

std::string frame(char kind, std::string_view payload) {
  std::string out;
  out.reserve(5 + payload.size());
  const auto n = static_cast<uint32_t>(payload.size());
  out.push_back(kind);
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  return out;
}

void emit(char kind, std::string payload) { writer().push(frame(kind, payload)); }

void emit_json(char kind, const nlohmann::json& object) {
  try {
    emit(kind, object.dump());
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8: the frame would be unreadable, so none goes.
  }
}

void problem(std::string_view code, std::string_view message) {
  emit_json(kError, {{"error", code}, {"message", message}});
}

void flush() {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  writer().push(Flush{&mu, &cv, &done});
  std::unique_lock l(mu);
  cv.wait(l, [&] { return done; });
}

void flush_and_exit() {
  flush();
  std::_Exit(0);
}

void exit_after_frames() { writer().push(End{}); }

std::string dump(const nlohmann::json& object) {
  try {
    return object.dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

}  // namespace tolvo::helper
