// The guest route table, the body and text rules, and the gate the authentication wrapper
// puts every guest request through.
#include <algorithm>
#include <charconv>
#include <cstdint>

#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/request.hpp"

namespace tolvo::httpapi {

namespace {

using S = GuestScope;

std::unordered_map<std::string, GuestRule> make_routes() {
  std::unordered_map<std::string, GuestRule> t;
  for (const char* p :
       {"GET /api/me", "GET /api/paths", "GET /api/push", "GET /api/machine", "GET /api/capabilities"}) {
    t[p] = {};
  }
  t["POST /api/push/test"] = {.body = true};
  for (const char* p : {"GET /api/sessions", "GET /api/search", "GET /api/inbox", "GET /api/stream", "GET /api/meta",
                        "GET /api/acp/projects"}) {
    t[p] = {.scope = S::List};
  }
  t["GET /api/agents"] = {.reply = true};
  for (const char* p : {"", "/pane", "/git", "/log", "/pr", "/diff", "/file", "/changes", "/changes/file", "/turns"}) {
    t[std::string("GET /api/sessions/{id}") + p] = {.scope = S::Session};
  }
  t["POST /api/push"] = {.body = true, .plain = {"token", "env", "key", "activity"}};
  t["POST /api/sessions"] = {
      .scope = S::Create,
      .reply = true,
      .body = true,
      .text = {"goal", "name"},
      .plain = {"projectId", "agent", "model", "stackParentSessionId", "baseBranch", "runtime", "account"},
      .limit = 16384};
  t["POST /api/sessions/{id}/message"] = {
      .scope = S::Message, .reply = true, .body = true, .text = {"text"}, .plain = {"mode", "attachments"}};
  t["POST /api/sessions/{id}/attach"] = {.scope = S::Message,
                                         .reply = true,
                                         .body = true,
                                         .text = {"filename"},
                                         .plain = {"mimeType", "data"},
                                         .limit = 491520};
  t["POST /api/sessions/{id}/queue"] = {.scope = S::Session, .reply = true, .body = true, .plain = {"cancel"}};
  return t;
}

bool listed(const std::vector<std::string>& keys, std::string_view k) {
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

// The body's bytes held once, shared by the gate and the handler that reads them again.
class SharedBody : public net::BodySource {
 public:
  explicit SharedBody(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  Result<size_t> read(std::string& out, size_t max, size_t limit) override {
    if (data_->size() > limit) return fail(net::ErrBodyTooLarge);
    size_t n = std::min(max, data_->size() - pos_);
    out.append(*data_, pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::shared_ptr<const std::string> data_;
  size_t pos_ = 0;
};

// One UTF-8 character at s[i]; a broken sequence counts as U+FFFD and one byte.
char32_t next_char(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  size_t n = b >= 0xC2 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xF0 && b <= 0xF4 ? 3 : 0;
  if (n == 0 || s.size() - i <= n) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = b & (0x3F >> n);
  for (size_t k = 1; k <= n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are broken too.
  if ((n == 2 && c < 0x800) || (n == 3 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n + 1;
  return c;
}

void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A walk over one flat JSON object. Nothing deeper than an array of scalars can pass the body
// rule, so it needs no tree: strings are scanned in place and decoded only where a rule
// reads them (keys and free text).
class Walk {
 public:
  Walk(std::string_view s, const GuestRule& rule) : p_(s.data()), end_(s.data() + s.size()), rule_(rule) {}

  bool body() {
    ws();
    if (lit("null")) return ws_end();
    if (!eat('{')) return false;
    ws();
    if (eat('}')) return ws_end();
    for (;;) {
      ws();
      std::string key;
      if (!string(&key)) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      if (!value(key)) return false;
      ws();
      if (eat('}')) return ws_end();
      if (!eat(',')) return false;
    }
  }

 private:
  enum class Kind { None, Plain, Text };

  bool value(const std::string& key) {
    if (p_ == end_) return false;
    if (*p_ == '[') {
      ++p_;
      ws();
      if (eat(']')) return true;
      for (;;) {
        ws();
        if (!scalar(key)) return false;
        ws();
        if (eat(']')) return true;
        if (!eat(',')) return false;
      }
    }
    return scalar(key);
  }

  bool scalar(const std::string& key) {
    if (p_ == end_) return false;
    char c = *p_;
    if (c == '"') {
      Kind k = listed(rule_.plain, key) ? Kind::Plain : listed(rule_.text, key) ? Kind::Text : Kind::None;
      if (k == Kind::None) return false;
      if (k == Kind::Plain) return string(nullptr);
      std::string text;
      return string(&text) && guest_words(text);
    }
    if (c == 't') return lit("true");
    if (c == 'f') return lit("false");
    if (c == 'n') return lit("null");
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return false;  // an object, or an array inside the array
  }

  bool number() {
    eat('-');
    if (eat('0')) {
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool digits() {
    const char* s = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != s;
  }

  // A string at p_; decoded into out when out is set.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    for (;;) {
      const char* s = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      if (out) out->append(s, p_);
      if (p_ == end_) return false;
      char c = *p_++;
      if (c == '"') return true;
      if (c != '\\' || p_ == end_) return false;
      char e = *p_++;
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          char32_t u = 0;
          if (!hex4(u)) return false;
          if (u >= 0xD800 && u < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* back = p_;
            p_ += 2;
            char32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo >= 0xDC00 && lo < 0xE000) {
              u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              p_ = back;
              u = 0xFFFD;
            }
          } else if (u >= 0xD800 && u < 0xE000) {
            u = 0xFFFD;  // a lone surrogate
          }
          if (out) put_utf8(*out, u);
          continue;
        }
        default:
          return false;
      }
      if (out) *out += plain;
    }
  }

  bool hex4(char32_t& u) {
    if (end_ - p_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      int v = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (v < 0) return false;
      u = (u << 4) | static_cast<char32_t>(v);
    }
    return true;
  }

  bool lit(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  void ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool ws_end() {
    ws();
    return p_ == end_;
  }

  const char* p_;
  const char* end_;
  const GuestRule& rule_;
};

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

const std::unordered_map<std::string, GuestRule>& guest_routes() {
  static const auto* t = new std::unordered_map<std::string, GuestRule>(make_routes());
  return *t;
}

bool guest_words(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_char(text, i);
    if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F)) return false;
  }
  size_t start = text.find_first_not_of(" \t\n");
  if (start != std::string_view::npos && (text[start] == '/' || text[start] == '#')) return false;
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && line[first] == '!') return false;
    if (nl == std::string_view::npos) return true;
    pos = nl + 1;
  }
}

bool guest_body_ok(std::string_view body, const GuestRule& rule) {
  if (blank(body)) return true;
  return Walk(body, rule).body();
}

std::shared_ptr<const std::string> peek_body(net::Request& r, size_t limit) {
  auto data = std::make_shared<std::string>();
  // One buffer of the announced size, so a large body is not copied as the buffer grows.
  size_t announced = 0;
  if (std::string cl = r.headers.value("Content-Length"); !cl.empty()) {
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), announced);
    if (ec != std::errc() || end != cl.data() + cl.size()) announced = 0;
  }
  data->reserve(std::min(announced, limit + 1));
  bool ok = true;
  while (data->size() <= limit) {
    auto n = r.body.read(*data, limit + 1 - data->size(), SIZE_MAX);
    if (!n) {
      ok = false;
      break;
    }
    if (*n == 0) break;
  }
  r.body = net::Body(std::make_shared<SharedBody>(data), net::Body::kDefaultLimit);
  if (!ok || data->size() > limit) return nullptr;
  return data;
}

bool guest_body(net::Request& r, const GuestRule& rule) {
  auto data = peek_body(r, static_cast<size_t>(rule.limit > 0 ? rule.limit : kGuestBodyLimit));
  return data && guest_body_ok(*data, rule);
}

bool Guests::replies(const pair::Guest& g) const { return g.mode == "reply" && deps_.replies; }

bool Guests::may(const pair::Guest& g, const std::string& pattern) const {
  auto it = guest_routes().find(pattern);
  if (it == guest_routes().end()) return false;
  return !it->second.reply || replies(g);
}

bool Guests::gate(net::ResponseWriter& w, net::Request& r, const pair::Identity& id) {
  if (!id.guest) {
    guest_forbidden(w, r);
    return false;
  }
  const pair::Guest& g = *id.guest;
  if (g.ended(now())) {
    write_ended(w, r);
    return false;
  }
  auto it = guest_routes().find(r.pattern);
  if (it == guest_routes().end()) {
    guest_forbidden(w, r);
    return false;
  }
  const GuestRule& rule = it->second;
  if ((rule.reply && !replies(g)) || (rule.body && !guest_body(r, rule))) {
    guest_forbidden(w, r);
    return false;
  }
  bool pass = false;
  switch (rule.scope) {
    case S::Any:
    case S::List:
      pass = true;
      break;
    case S::Session:
      pass = guest_session(r.ctx, g, r.path_value("id"));
      break;
    case S::Create:
      pass = guest_create(r, g);
      break;
    case S::Message: {
      std::string sid = r.path_value("id");
      if (!guest_session(r.ctx, g, sid)) break;
      if (auto no = guest_directs(r.ctx, sid)) {
        no->write(w, r);
        return false;
      }
      pass = true;
      break;
    }
  }
  if (!pass) guest_forbidden(w, r);
  return pass;
}

// ---- the book ----

std::optional<std::string> GuestBook::project(const std::string& session) const {
  std::lock_guard lock(mu_);
  auto it = projects_.find(session);
  if (it == projects_.end()) return std::nullopt;
  return it->second;
}

void GuestBook::keep(const std::string& session, const std::string& project) {
  std::lock_guard lock(mu_);
  if (projects_.size() >= kGuestBookMax) projects_.clear();
  projects_[session] = project;
}

void GuestBook::end(const std::string& key_hash) {
  std::lock_guard lock(mu_);
  if (ended_.size() >= kGuestBookMax) ended_.clear();
  ended_.insert(key_hash);
}

bool GuestBook::ended_key(const net::Request& r) const {
  std::string token = bearer(r);
  if (token.empty()) return false;
  std::string hash = relay_hash(token);
  std::lock_guard lock(mu_);
  return ended_.contains(hash);
}

}  // namespace tolvo::httpapi
