#include "lib/net/client.hpp"

// Only the declarations: libcurl and the two dozen libraries it pulls in (TLS, Kerberos, LDAP,
// SSH) are loaded the first time a call is made, so that a bridge that never makes one does
// not carry them.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "lib/base/strings.hpp"

namespace tolvo::net {

namespace {

// The libcurl entry points this client uses, looked up once.
struct CurlApi {
  bool ok = false;
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
  const char* (*multi_strerror)(CURLMcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

template <class F>
bool look_up(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

const CurlApi& api() {
  static const CurlApi a = [] {
    CurlApi c{};
    // Never unloaded: its global state lives as long as the process.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return c;
    c.ok = look_up(lib, "curl_global_init", c.global_init) && look_up(lib, "curl_easy_init", c.easy_init) &&
           look_up(lib, "curl_easy_setopt", c.easy_setopt) && look_up(lib, "curl_easy_getinfo", c.easy_getinfo) &&
           look_up(lib, "curl_easy_cleanup", c.easy_cleanup) && look_up(lib, "curl_easy_strerror", c.easy_strerror) &&
           look_up(lib, "curl_multi_init", c.multi_init) && look_up(lib, "curl_multi_add_handle", c.multi_add_handle) &&
           look_up(lib, "curl_multi_remove_handle", c.multi_remove_handle) &&
           look_up(lib, "curl_multi_perform", c.multi_perform) && look_up(lib, "curl_multi_poll", c.multi_poll) &&
           look_up(lib, "curl_multi_wakeup", c.multi_wakeup) &&
           look_up(lib, "curl_multi_info_read", c.multi_info_read) &&
           look_up(lib, "curl_multi_cleanup", c.multi_cleanup) &&
           look_up(lib, "curl_multi_strerror", c.multi_strerror) && look_up(lib, "curl_slist_append", c.slist_append) &&
           look_up(lib, "curl_slist_free_all", c.slist_free_all);
    if (c.ok) c.ok = c.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return c;
  }();
  return a;
}

// The URL as an error may show it: a password in it becomes "xxxxx".
std::string redacted(const std::string& url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return url;
  if (!u->has_password()) return url;
  boost::urls::url copy(*u);
  copy.set_password("xxxxx");
  return std::string(copy.buffer());
}

struct Call {
  const ClientRequest* req = nullptr;
  ClientResponse resp;
  bool too_large = false;
  bool stopped = false;  // on_data asked to stop
  CURL* h = nullptr;
  bool head_told = false;  // on_head has been called
  bool refused = false;    // on_connected turned the connection down
};

// Tells on_head of the answer's status and fields once; false when it asked to stop.
bool tell_head(Call* c) {
  if (c->head_told || !c->req->on_head) return true;
  c->head_told = true;
  long code = 0;
  api().easy_getinfo(c->h, CURLINFO_RESPONSE_CODE, &code);
  try {
    return c->req->on_head(int(code), c->resp.headers);
  } catch (...) {
    return false;
  }
}

int on_prereq(void* user, char* remote_ip, char* local_ip, int remote_port, int local_port) {
  auto* c = static_cast<Call*>(user);
  Connected conn{.local_ip = local_ip ? local_ip : "", .local_port = local_port,
                 .remote_ip = remote_ip ? remote_ip : "", .remote_port = remote_port};
  bool ok = false;
  try {
    ok = c->req->on_connected(conn);
  } catch (...) {
    ok = false;
  }
  if (ok) return CURL_PREREQFUNC_OK;
  c->refused = true;
  return CURL_PREREQFUNC_ABORT;
}

size_t on_body(char* p, size_t size, size_t n, void* user) {
  auto* c = static_cast<Call*>(user);
  size_t len = size * n;
  std::string_view piece(p, len);
  if (c->req->on_data) {
    if (!tell_head(c)) {
      c->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    try {
      if (!c->req->on_data(piece)) {
        c->stopped = true;
        return CURL_WRITEFUNC_ERROR;
      }
    } catch (...) {
      c->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  if (c->resp.body.size() + len > c->req->max_body_bytes) {
    c->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  c->resp.body.append(piece);
  return len;
}

size_t on_header(char* p, size_t size, size_t n, void* user) {
  auto* c = static_cast<Call*>(user);
  size_t len = size * n;
  std::string_view line(p, len);
  // A new status line (an interim 100 or a followed redirect) starts a new set of fields.
  if (line.starts_with("HTTP/")) {
    c->resp.headers = Headers();
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  auto name = str::trim(line.substr(0, colon));
  auto value = str::trim(line.substr(colon + 1));
  if (!name.empty()) c->resp.headers.add(std::string(name), std::string(value));
  return len;
}

// Lets a context's callback wake the transfer's wait without outliving the multi handle.
struct Waker {
  std::mutex mu;
  CURLM* m = nullptr;
  void wake() {
    std::lock_guard lk(mu);
    if (m) api().multi_wakeup(m);
  }
  void clear() {
    std::lock_guard lk(mu);
    m = nullptr;
  }
};

struct Easy {
  CURL* h = api().easy_init();
  CURLM* m = api().multi_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    if (m && h) api().multi_remove_handle(m, h);
    if (h) api().easy_cleanup(h);
    if (m) api().multi_cleanup(m);
    if (headers) api().slist_free_all(headers);
  }
};

// No connection was made: a name that did not resolve, or a connect that failed or ran out
// of time before any connection stood.
bool never_connected(CURL* h, CURLcode result) {
  if (result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_COULDNT_CONNECT)
    return true;
  if (result != CURLE_OPERATION_TIMEDOUT) return false;
  curl_off_t connected = 0;
  return api().easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected == 0;
}

}  // namespace

Result<ClientResponse> fetch(const Context& ctx, const ClientRequest& req) {
  std::string what = fmt::format("net: {} {}", req.method, redacted(req.url));
  if (auto e = ctx.err()) return fail_wrap(what, *e);
  if (!api().ok) return fail(what + ": libcurl (libcurl.so.4) cannot be loaded");

  Easy e;
  if (!e.h || !e.m) return fail(what + ": cannot make a transfer");
  Call call;
  call.req = &req;
  call.h = e.h;
  char errbuf[CURL_ERROR_SIZE] = {0};

  api().easy_setopt(e.h, CURLOPT_URL, req.url.c_str());
  api().easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  api().easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
  api().easy_setopt(e.h, CURLOPT_WRITEFUNCTION, on_body);
  api().easy_setopt(e.h, CURLOPT_WRITEDATA, &call);
  api().easy_setopt(e.h, CURLOPT_HEADERFUNCTION, on_header);
  api().easy_setopt(e.h, CURLOPT_HEADERDATA, &call);
  api().easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  api().easy_setopt(e.h, CURLOPT_MAXREDIRS, 10L);
  const char* schemes = req.https_only ? "https" : "http,https";
  api().easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, schemes);
  api().easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
  if (!req.ca_file.empty()) api().easy_setopt(e.h, CURLOPT_CAINFO, req.ca_file.c_str());
  if (req.on_connected) {
    api().easy_setopt(e.h, CURLOPT_PREREQFUNCTION, on_prereq);
    api().easy_setopt(e.h, CURLOPT_PREREQDATA, &call);
  }

  auto timeout = req.timeout;
  bool ctx_bound = false;  // the context's deadline comes first, so a time-out is its end
  if (auto left = ctx.remaining()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left);
    if (timeout.count() <= 0 || ms < timeout) {
      timeout = std::max(ms, std::chrono::milliseconds(1));
      ctx_bound = true;
    }
  }
  if (timeout.count() > 0) api().easy_setopt(e.h, CURLOPT_TIMEOUT_MS, long(timeout.count()));
  if (req.connect_timeout.count() > 0) api().easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, long(req.connect_timeout.count()));
  if (req.stall_timeout.count() > 0) {
    api().easy_setopt(e.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api().easy_setopt(e.h, CURLOPT_LOW_SPEED_TIME, std::max(1L, long((req.stall_timeout.count() + 999) / 1000)));
  }

  if (req.method == "HEAD") {
    api().easy_setopt(e.h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && req.body.empty()) {
    api().easy_setopt(e.h, CURLOPT_HTTPGET, 1L);
  } else {
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      api().easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
      api().easy_setopt(e.h, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (req.method != "POST") api().easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  bool has_expect = false, has_type = false;
  for (auto& [k, v] : req.headers.all()) {
    if (str::iequals(k, "Expect")) has_expect = true;
    if (str::iequals(k, "Content-Type")) has_type = true;
    // A line break in a value would start another header line.
    std::string value = v;
    std::replace_if(value.begin(), value.end(), [](char ch) { return ch == '\r' || ch == '\n'; }, ' ');
    std::string line = value.empty() ? k + ";" : k + ": " + value;
    e.headers = api().slist_append(e.headers, line.c_str());
  }
  // No round trip waiting for "100 Continue" before a large body.
  if (!has_expect) e.headers = api().slist_append(e.headers, "Expect:");
  // A body sent without a type is not a form, nor is an empty one.
  bool sends_body = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (!has_type && sends_body) e.headers = api().slist_append(e.headers, "Content-Type:");
  api().easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);

  api().multi_add_handle(e.m, e.h);
  // Cancelling the context wakes the wait below at once.
  auto waker = std::make_shared<Waker>();
  waker->m = e.m;
  auto cb = ctx.on_done([waker] { waker->wake(); });
  struct Unhook {
    Context::Callback& cb;
    std::shared_ptr<Waker>& w;
    ~Unhook() {
      cb.reset();
      w->clear();
    }
  } unhook{cb, waker};
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = api().multi_perform(e.m, &running);
    if (mc != CURLM_OK) {
      return failf("{}: {}", what, api().multi_strerror(mc));
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = api().multi_info_read(e.m, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    if (ctx.done()) {
      cancelled = true;
      break;
    }
    mc = api().multi_poll(e.m, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      return failf("{}: {}", what, api().multi_strerror(mc));
    }
  }
  if (cancelled) return fail_wrap(what, ctx.err().value_or(ErrCanceled));
  if (call.refused) return fail(Error::with_text(what + ": the connection was turned down before sending", ErrUnreached));
  if (call.too_large) return failf("{}: the answer's body is larger than {} bytes", what, req.max_body_bytes);
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && call.stopped)) {
    if (result == CURLE_OPERATION_TIMEDOUT) {
      if (auto ce = ctx.err()) return fail_wrap(what, *ce);
      if (ctx_bound && ctx.remaining().value_or(Context::Clock::duration::max()) <= std::chrono::milliseconds(50)) {
        return fail_wrap(what, ErrDeadline);
      }
    }
    std::string text = errbuf[0] ? std::string(str::trim(errbuf)) : api().easy_strerror(result);
    if (never_connected(e.h, result)) return fail(Error::with_text(fmt::format("{}: {}", what, text), ErrUnreached));
    return failf("{}: {}", what, text);
  }
  long code = 0;
  api().easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &code);
  call.resp.status = int(code);
  if (req.on_data && !call.stopped) std::ignore = tell_head(&call);
  return std::move(call.resp);
}

}  // namespace tolvo::net
