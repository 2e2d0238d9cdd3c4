// The log middleware: one "http" line per request, and the request log for API calls.
#include <exception>

#include "internal/httpapi/server.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::httpapi {

namespace {

bool id_like(std::string_view s) {
  if (s.size() < 8 || s.size() > 80) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// One pass over the path, with no list of its segments: it runs on every call. Each rule
// looks at the segments before as they were written out, placeholders included.
std::string template_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::string_view prev, before;
  size_t start = 0;
  for (size_t i = 0;; ++i) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (i >= 1) {
      bool two = i >= 2;
      if ((prev == "sessions" || prev == "projects") && id_like(seg)) {
        seg = "{id}";
      } else if (prev == "connect" || prev == "joins" || prev == "invites") {
        seg = "{id}";
      } else if (two && (prev == "term" || prev == "ssh") && before == "api") {
        seg = "{tid}";
      } else if (two && prev == "hosts" && before == "api") {
        seg = "{hid}";
      } else if (two && prev == "shells") {
        seg = "{sid}";
      }
      out += '/';
    }
    out += seg;
    before = prev;
    prev = seg;
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::string route_of(const net::Request& r) {
  size_t sp = r.pattern.find(' ');
  return sp == std::string::npos ? r.pattern : r.pattern.substr(sp + 1);
}

std::shared_ptr<log::Logger> Server::logger() const { return process_log ? process_log : log::default_logger(); }

std::string Server::via(const net::Request& r) const {
  if (forwarded(r)) return "tunnel";
  if (!loopback_peer(r)) return "direct";
  if (channel_secret.empty()) return "loopback";
  return crypto::constant_time_equal(r.headers.value("X-Pelk-Channel"), channel_secret) ? "channel" : "loopback";
}

void Server::note_request(const net::Request& r, const Capture& c, const CallNote& note, Time start) {
  if (!requests) return;
  if (r.path.rfind("/api/", 0) != 0) return;
  reqlog::Entry e;
  e.at = start;
  e.method = r.method;
  e.route = route_of(r);
  e.status = c.sent_status;
  e.code = note.code;
  e.device = note.device;
  e.via = via(r);
  e.took = std::chrono::duration_cast<Duration>(Clock::now() - start);
  requests->write(e);
}

net::Handler Server::log(net::Handler next) {
  return [this, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    Time start = Clock::now();
    auto t0 = std::chrono::steady_clock::now();
    Capture c(w);
    std::shared_ptr<CallNote> note = attach_note(r);
    std::string fault;
    std::exception_ptr thrown;
    try {
      next(c, r);
    } catch (const std::exception& e) {
      fault = e.what();
      thrown = std::current_exception();
    } catch (...) {
      fault = "unknown exception";
      thrown = std::current_exception();
    }
    std::string path = template_path(r.path);
    if (thrown) {
      // A fault in one handler ends that call only: it is recorded and answered, and the
      // bridge goes on serving.
      logger()->error("http", {{"panic", fault}, {"method", r.method}, {"path", path}});
      if (on_panic) {
        try {
          on_panic(thrown, r.method, path);
        } catch (...) {
        }
      }
      if (!c.wrote) write_err(c, r, 500, "internal", "The bridge failed while answering this call.");
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // Not through a copy of the shared pointer: its count would be written by every core on
    // every call. The wiring sets process_log before serving and keeps it; the default
    // logger is kept for the life of the process.
    log::Logger& lg = process_log ? *process_log : *log::default_logger();
    lg.info("http", {{"method", r.method},
                            {"path", path},
                            {"status", c.sent_status},
                            {"ms", static_cast<long long>(ms)},
                            {"code", note->code}});
    note_request(r, c, *note, start);
  };
}

}  // namespace tolvo::httpapi
