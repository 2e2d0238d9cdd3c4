// The response writer: framing, headers and the body on the wire.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "lib/base/strings.hpp"
#include "lib/net/server_internal.hpp"

namespace tolvo::net::detail {

// The Date header's text, made once a second per thread.
std::string_view http_date() {
  thread_local time_t last = 0;
  thread_local char buf[64];
  thread_local size_t len = 0;
  time_t now = time(nullptr);
  if (now != last) {
    struct tm tm;
    gmtime_r(&now, &tm);
    len = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {buf, len};
}

// A value must not end the header line early: line breaks become blanks.
void append_header_value(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

bool valid_escapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}


// Sends every byte of the pieces; false when the peer is gone or the socket was shut.
bool send_all(int fd, iovec* iov, int n) {
  while (n > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = size_t(n);
    ssize_t w = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = size_t(w);
    while (n > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

// A connection is parked (in the poll set, no thread), held by one worker, or closed by the
// server and waiting for the worker that its wake-up brings.
// ---- ConnWriter

void ConnWriter::prepare() {
  // Framing is ours; a length the handler set is kept and checked.
  if (auto cl = h_.get("Content-Length")) {
    uint64_t v = 0;
    auto t = str::trim(*cl);
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc() && ptr == t.data() + t.size() && !t.empty()) {
      declared_ = v;
    }
    h_.del("Content-Length");
  }
  h_.del("Transfer-Encoding");
  if (auto conn = h_.get("Connection"); conn && str::iequals(str::trim(*conn), "close")) keep_alive_ = false;
  h_.del("Connection");
  if (!c_.body_settled()) keep_alive_ = false;  // the unread body's bytes would come next
}

std::string ConnWriter::header_block(std::optional<size_t> content_length) {
  std::string out;
  out.reserve(256);
  out += r_.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  fmt::format_to(std::back_inserter(out), "{} {}\r\n", status_, status_text(status_));
  bool has_date = false;
  for (auto& [k, v] : h_.all()) {
    if (!is_token(k)) continue;
    if (!has_date && str::iequals(k, "Date")) has_date = true;
    out += k;
    out += ": ";
    append_header_value(out, v);
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += http_date();
    out += "\r\n";
  }
  if (!bodyless_status(status_)) {
    if (content_length) {
      fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", *content_length);
    } else if (chunked_) {
      out += "Transfer-Encoding: chunked\r\n";
    }
  }
  if (!keep_alive_) {
    if (r_.version >= 11) out += "Connection: close\r\n";
  } else if (r_.version < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

// Sends the header with the first body bytes. final: the handler is done, so a body that
// fits is sent with its length.
bool ConnWriter::send_head(std::string_view a, std::string_view b, bool final) {
  prepare();
  std::optional<size_t> len;
  if (declared_) {
    len = size_t(*declared_);
  } else if (final) {
    if (!head_ || bytes_ > 0) len = head_ ? bytes_ : a.size() + b.size();
  } else if (!head_ && !bodyless_status(status_)) {
    if (r_.version >= 11) {
      chunked_ = true;
    } else {
      close_delimited_ = true;  // an HTTP/1.0 stream ends when the connection does
      keep_alive_ = false;
    }
  }
  if (c_.shutting()) keep_alive_ = false;
  std::string head = header_block(len);
  // A request waiting for the go-ahead that is answered with success may still be read
  // after the head: the go-ahead goes first, as nothing may come between head and body.
  if (status_ < 300 && c_.current_) head.insert(0, c_.go_ahead(*c_.current_));
  sent_ = true;
  if (!body_allowed()) {
    iovec iov{head.data(), head.size()};
    if (!send_all(c_.fd(), &iov, 1)) failed_ = true;
    return !failed_;
  }
  char sizeline[24];
  iovec iov[5];
  int n = 0;
  iov[n++] = {head.data(), head.size()};
  size_t piece = a.size() + b.size();
  int sl = 0;
  if (chunked_ && piece > 0) {
    sl = snprintf(sizeline, sizeof sizeline, "%zx\r\n", piece);
    iov[n++] = {sizeline, size_t(sl)};
  }
  if (!a.empty()) iov[n++] = {const_cast<char*>(a.data()), a.size()};
  if (!b.empty()) iov[n++] = {const_cast<char*>(b.data()), b.size()};
  if (chunked_ && piece > 0) iov[n++] = {const_cast<char*>("\r\n"), 2};
  if (!send_all(c_.fd(), iov, n)) failed_ = true;
  return !failed_;
}

bool ConnWriter::send_body(std::string_view a, std::string_view b, bool final) {
  if (failed_) return false;
  if (!body_allowed()) return true;
  size_t piece = a.size() + b.size();
  char sizeline[24];
  iovec iov[6];
  int n = 0;
  if (!held_.empty()) iov[n++] = {held_.data(), held_.size()};
  if (chunked_ && piece > 0) {
    int sl = snprintf(sizeline, sizeof sizeline, "%zx\r\n", piece);
    iov[n++] = {sizeline, size_t(sl)};
  }
  if (!a.empty()) iov[n++] = {const_cast<char*>(a.data()), a.size()};
  if (!b.empty()) iov[n++] = {const_cast<char*>(b.data()), b.size()};
  if (chunked_ && piece > 0) iov[n++] = {const_cast<char*>("\r\n"), 2};
  if (chunked_ && final) iov[n++] = {const_cast<char*>("0\r\n\r\n"), 5};
  if (n == 0) return true;
  if (!send_all(c_.fd(), iov, n)) failed_ = true;
  held_.clear();
  return !failed_;
}

ResponseWriter::Now ConnWriter::write_now(std::string_view data) {
  if (taken_ || failed_ || refused_ || !sent_ || declared_ || !body_allowed() || !out_.empty() || !held_.empty()) {
    return Now::Refused;
  }
  if (data.empty()) return Now::Sent;
  // Only into a socket with room to spare (half its buffer, as the kernel counts writable):
  // on loopback a send to a peer that stopped reading does that peer's receive work on the
  // sender's thread, which would slow the producer and keep that peer from falling behind.
  pollfd p{c_.fd(), POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return Now::Full;
  char sizeline[24];
  iovec iov[3];
  int n = 0;
  if (chunked_) {
    int sl = snprintf(sizeline, sizeof sizeline, "%zx\r\n", data.size());
    iov[n++] = {sizeline, size_t(sl)};
  }
  iov[n++] = {const_cast<char*>(data.data()), data.size()};
  if (chunked_) iov[n++] = {const_cast<char*>("\r\n"), 2};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = size_t(n);
  ssize_t w;
  do w = sendmsg(c_.fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (w < 0 && errno == EINTR);
  if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    failed_ = true;  // the handler's write of the same bytes then reports the client gone
    return Now::Refused;
  }
  bytes_ += data.size();
  // The piece is framed whole: what the socket did not take is kept for the handler's thread.
  size_t skip = w < 0 ? 0 : size_t(w);
  for (int i = 0; i < n; ++i) {
    if (skip >= iov[i].iov_len) {
      skip -= iov[i].iov_len;
      continue;
    }
    held_.append(static_cast<const char*>(iov[i].iov_base) + skip, iov[i].iov_len - skip);
    skip = 0;
  }
  return held_.empty() ? Now::Sent : Now::Held;
}

bool ConnWriter::write(std::string_view data) {
  if (taken_ || failed_ || refused_) return false;
  if (status_ == 0) write_header(200);
  if (data.empty()) return true;
  if (!body_allowed()) {
    bytes_ += data.size();  // a HEAD answer counts the body it would have sent
    return true;
  }
  if (!sent_) {
    // The length is only known once prepare() read the handler's headers.
    if (auto cl = h_.get("Content-Length")) {
      uint64_t v = 0;
      auto t = str::trim(*cl);
      auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec == std::errc() && ptr == t.data() + t.size() && bytes_ + data.size() > v) return false;
    }
  } else if (declared_ && bytes_ + data.size() > *declared_) {
    return false;
  }
  bytes_ += data.size();
  if (out_.size() + data.size() <= kOutBuf) {
    out_.append(data);
    return true;
  }
  bool ok = sent_ ? send_body(out_, data, false) : send_head(out_, data, false);
  out_.clear();
  return ok;
}

bool ConnWriter::flush() {
  if (taken_ || failed_ || refused_) return false;
  c_.leave_loop();  // a handler that flushes is streaming, and will hold its worker
  if (status_ == 0) write_header(200);
  bool ok = sent_ ? send_body(out_, {}, false) : send_head(out_, {}, false);
  out_.clear();
  return ok;
}

bool ConnWriter::finish() {
  if (taken_ || refused_) return false;
  if (status_ == 0) write_header(200);
  if (!sent_) {
    send_head(out_, {}, true);
  } else {
    send_body(out_, {}, true);
  }
  out_.clear();
  if (failed_) return false;
  if (close_delimited_) return false;
  if (declared_ && body_allowed() && bytes_ != *declared_) return false;  // the peer would misread the next answer
  return keep_alive_;
}

bool ConnWriter::answer_instead(int status, std::string_view type, std::string_view body) {
  h_ = Headers();
  late_init_ = false;
  out_.clear();
  bytes_ = 0;
  status_ = 0;
  keep_alive_ = false;
  h_.set("Content-Type", std::string(type));
  write_header(status);
  write(body);
  return finish();
}

bool ConnWriter::fail_internal() { return answer_instead(500, "application/json", kPanicBody); }

void ConnWriter::refuse(int status) {
  keep_alive_ = false;
  if (taken_ || refused_ || sent_) return;
  answer_instead(status, "text/plain; charset=utf-8", fmt::format("{} {}\n", status, status_text(status)));
  refused_ = true;
}

std::unique_ptr<Conn> ConnWriter::take_over() {
  if (taken_ || sent_ || status_ != 0 || bytes_ != 0) return nullptr;
  taken_ = true;
  return c_.take();
}

}  // namespace tolvo::net::detail
