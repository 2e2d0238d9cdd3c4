#include "lib/net/http.hpp"

#include <unistd.h>

#include <algorithm>

#include "lib/base/strings.hpp"

namespace tolvo::net {

// ---- Body

namespace {

class StringBody : public BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(std::string& out, size_t max, size_t limit) override {
    if (data_.size() > limit) return fail(ErrBodyTooLarge);
    size_t n = std::min(max, data_.size() - pos_);
    out.append(data_, pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

Body::Body(std::string data) : src_(std::make_shared<StringBody>(std::move(data))) {}

Result<std::string> Body::read_all(size_t limit) {
  std::string out;
  if (!src_) return out;
  for (;;) {
    size_t n = TRY(src_->read(out, 64 << 10, limit));
    if (n == 0) return out;
  }
}

Result<size_t> Body::read(std::string& out, size_t max, size_t limit) {
  if (!src_ || max == 0) return size_t(0);
  return src_->read(out, max, limit);
}

Result<size_t> Body::read_stream(std::string& out, size_t max, const Context& ctx) {
  if (!src_ || max == 0) return size_t(0);
  return src_->read_stream(out, max, ctx);
}

Result<std::optional<std::string>> LineReader::next(const Context& ctx) {
  for (;;) {
    if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
      size_t end = nl > 0 && buf_[nl - 1] == '\r' ? nl - 1 : nl;
      std::string line = buf_.substr(0, end);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = buf_.size();
    if (ended_) {
      if (buf_.empty()) return std::optional<std::string>();
      std::string line = std::move(buf_);
      buf_.clear();
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    if (buf_.size() >= cap_) {
      if (cap_ >= kMost) return fail(ErrLineTooLong);
      cap_ = std::min(cap_ * 2, kMost);
    }
    size_t n = TRY(body_.read_stream(buf_, cap_ - buf_.size(), ctx));
    if (n == 0) ended_ = true;
  }
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool tchar = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!tchar) return false;
  }
  return true;
}

// ---- Headers

const std::string* Headers::find(std::string_view name) const {
  for (auto& [k, v] : items_) {
    if (str::iequals(k, name)) return &v;
  }
  return nullptr;
}

std::optional<std::string> Headers::get(std::string_view name) const {
  if (const std::string* v = find(name)) return *v;
  return std::nullopt;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : items_) {
    if (str::iequals(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::set(std::string name, std::string value) {
  // The first field keeps its place so the order stays stable; later ones go.
  auto it = std::find_if(items_.begin(), items_.end(), [&](auto& kv) { return str::iequals(kv.first, name); });
  if (it == items_.end()) {
    items_.emplace_back(std::move(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  auto idx = it - items_.begin();
  items_.erase(std::remove_if(items_.begin() + idx + 1, items_.end(),
                              [&](auto& kv) { return str::iequals(kv.first, name); }),
               items_.end());
}

void Headers::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void Headers::del(std::string_view name) {
  std::erase_if(items_, [&](auto& kv) { return str::iequals(kv.first, name); });
}

// ---- Request

std::string Request::path_value(const std::string& name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}

namespace {

// Calls fn(key, value) for every "k=v" pair of a raw query, decoded; empty pieces are skipped.
template <class F>
void each_query_pair(std::string_view q, F&& fn) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (!fn(k, v)) return;
  }
}

}  // namespace

std::string Request::query(std::string_view name) const {
  std::string out;
  each_query_pair(raw_query, [&](std::string_view k, std::string_view v) {
    if (unescape_query(k) != name) return true;
    out = unescape_query(v);
    return false;
  });
  return out;
}

bool Request::has_query(std::string_view name) const {
  bool found = false;
  each_query_pair(raw_query, [&](std::string_view k, std::string_view) {
    found = unescape_query(k) == name;
    return !found;
  });
  return found;
}

std::vector<std::pair<std::string, std::string>> Request::query_all() const {
  std::vector<std::pair<std::string, std::string>> out;
  each_query_pair(raw_query, [&](std::string_view k, std::string_view v) {
    out.emplace_back(unescape_query(k), unescape_query(v));
    return true;
  });
  return out;
}

Conn::~Conn() {
  if (fd >= 0) ::close(fd);
}

// ---- targets and escapes

void set_target(Request& r, std::string_view target) {
  r.target = std::string(target);
  std::string_view t = target;
  // Absolute form ("http://host/p?q"), as proxies send it: keep only the path and query.
  if (t.starts_with("http://") || t.starts_with("https://")) {
    auto scheme_end = t.find("://") + 3;
    auto slash = t.find('/', scheme_end);
    auto qmark = t.find('?', scheme_end);
    if (slash == std::string_view::npos || (qmark != std::string_view::npos && qmark < slash)) {
      t = qmark == std::string_view::npos ? std::string_view("/") : t.substr(qmark);
      if (t.starts_with('?')) {
        r.raw_path = "/";
        r.path = "/";
        r.raw_query = std::string(t.substr(1));
        return;
      }
    } else {
      t = t.substr(slash);
    }
  }
  auto frag = t.find('#');
  if (frag != std::string_view::npos) t = t.substr(0, frag);
  auto q = t.find('?');
  r.raw_path = std::string(t.substr(0, q));
  r.raw_query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  r.path = unescape_path(r.raw_path);
}

namespace {

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX; a '%' without two hex digits after it stays as it is.
std::string unescape(std::string_view s, bool plus_is_space) {
  if (s.find('%') == std::string_view::npos && (!plus_is_space || s.find('+') == std::string_view::npos)) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(char(h * 16 + l));
        i += 2;
        continue;
      }
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string unescape_path(std::string_view s) { return unescape(s, false); }
std::string unescape_query(std::string_view s) { return unescape(s, true); }

std::string escape_query(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string_view status_text(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace tolvo::net
