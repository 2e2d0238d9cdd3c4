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

std::string template_path(std::string_view path) {
  std::vector<std::string> seg = str::split(path, '/');
  for (size_t i = 1; i < seg.size(); ++i) {
    const std::string& prev = seg[i - 1];
    const std::string* before = i >= 2 ? &seg[i - 2] : nullptr;
    if ((prev == "sessions" || prev == "projects") && id_like(seg[i])) {
      seg[i] = "{id}";
    } else if (prev == "connect" || prev == "joins" || prev == "invites") {
      seg[i] = "{id}";
    } else if (before && (prev == "term" || prev == "ssh") && *before == "api") {
      seg[i] = "{tid}";
    } else if (before && prev == "hosts" && *before == "api") {
      seg[i] = "{hid}";
    } else if (before && prev == "shells") {
      seg[i] = "{sid}";
    }
  }
  std::string out;
  for (size_t i = 0; i < seg.size(); ++i) {
    if (i > 0) out += '/';
    out += seg[i];
  }
  return out;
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
    logger()->info("http", {{"method", r.method},
                            {"path", path},
                            {"status", c.sent_status},
                            {"ms", static_cast<long long>(ms)},
                            {"code", note->code}});
    note_request(r, c, *note, start);
  };
}

}  // namespace tolvo::httpapi
