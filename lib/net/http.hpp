#pragma once
// HTTP/1.1 types shared by the server, the router, handlers and the response recorder.
#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::net {

// Header fields in arrival order; names compare without case.
class Headers {
 public:
  std::optional<std::string> get(std::string_view name) const;  // the first value
  // The first value in place, with no copy; null when there is none. Valid until the
  // headers change.
  const std::string* find(std::string_view name) const;
  std::string value(std::string_view name) const {
    const std::string* v = find(name);
    return v ? *v : std::string();
  }
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  void set(std::string name, std::string value);  // replaces every value of name
  void add(std::string name, std::string value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Reading a body past its limit; the server has answered 413 and closes the connection.
inline const Error ErrBodyTooLarge = Error::sentinel("net: request body too large");
// No body byte arrived within the server's body idle time-out; answered 408.
inline const Error ErrBodyTimeout = Error::sentinel("net: request body timed out");
// The server's cap on body bytes held across all requests is reached; answered 503.
inline const Error ErrBodyBusy = Error::sentinel("net: too many request body bytes held");
// A stream read ended because the server is shutting down.
inline const Error ErrShuttingDown = Error::sentinel("net: the server is shutting down");
// A line past LineReader::kMost bytes.
inline const Error ErrLineTooLong = Error::sentinel("net: request line too long");

// Where a body's bytes come from: the connection, or a string.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Appends up to max bytes to out, waiting for at least one; 0 once the body has ended.
  // A body longer than limit bytes in all fails with ErrBodyTooLarge.
  virtual Result<size_t> read(std::string& out, size_t max, size_t limit) = 0;
  // The same for a body that is a long stream: the wait for bytes ends when ctx ends or the
  // server shuts down, not after the idle time-out; no total limit, and the bytes handed over
  // are not held against the server's shared limit.
  virtual Result<size_t> read_stream(std::string& out, size_t max, const Context& ctx) {
    if (ctx.done()) return fail(*ctx.err());
    return read(out, max, SIZE_MAX);
  }
};

// A request's body, read only when the handler asks: middleware and guards that answer
// first never make the server hold it.
class Body {
 public:
  static constexpr size_t kDefaultLimit = 1 << 20;

  Body() = default;
  explicit Body(std::string data);  // a body given whole (tests, the response recorder)
  Body(std::shared_ptr<BodySource> src, size_t default_limit) : src_(std::move(src)), limit_(default_limit) {}

  // The rest of the body; limit is for the whole body (the server's limit when not given).
  Result<std::string> read_all() { return read_all(limit_); }
  Result<std::string> read_all(size_t limit);
  // Appends up to max more bytes to out; 0 at the end.
  Result<size_t> read(std::string& out, size_t max) { return read(out, max, limit_); }
  Result<size_t> read(std::string& out, size_t max, size_t limit);
  // For a request that streams: see BodySource::read_stream.
  Result<size_t> read_stream(std::string& out, size_t max, const Context& ctx);

 private:
  std::shared_ptr<BodySource> src_;
  size_t limit_ = kDefaultLimit;
};

// The lines of a streamed body, one at a time: its buffer starts at kFirst bytes and grows to
// kMost, the longest line it takes with its line end.
class LineReader {
 public:
  static constexpr size_t kFirst = 4096;
  static constexpr size_t kMost = 65536;
  explicit LineReader(Body& body) : body_(body) {}
  // The next line without its "\n" (or "\r\n"); nullopt at the end of the body. A last line
  // without a line end is still a line.
  Result<std::optional<std::string>> next(const Context& ctx);

 private:
  Body& body_;
  std::string buf_;
  size_t scanned_ = 0;  // bytes of buf_ known to hold no line end
  size_t cap_ = kFirst;
  bool ended_ = false;
};

struct Request {
  std::string method;      // "GET"
  std::string target;      // as sent: "/api/x%20y?a=1"
  std::string path;        // decoded path: "/api/x y"
  std::string raw_path;    // path as sent, before decoding: "/api/x%20y"
  std::string raw_query;   // "a=1"
  Headers headers;
  Body body;
  std::string remote_addr;  // "ip:port" of the peer
  std::string local_addr;   // "ip:port" the connection arrived on
  std::string host;         // the Host header
  int version = 11;         // 10 or 11
  Context ctx = Context::background();  // ends when the client goes away or the server stops

  // Set by the router: the matched pattern ("GET /api/sessions/{id}") and its values.
  std::string pattern;
  std::map<std::string, std::string> path_values;
  std::string path_value(const std::string& name) const;

  // First value of a query parameter (decoded), empty when absent.
  std::string query(std::string_view name) const;
  bool has_query(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> query_all() const;

  // Typed values attached by wrappers (for example the caller's identity).
  template <class T>
  void set_value(std::shared_ptr<const T> v) {
    values_[std::type_index(typeid(T))] = std::move(v);
  }
  template <class T>
  std::shared_ptr<const T> get_value() const {
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<const T>>(it->second);
  }

 private:
  std::unordered_map<std::type_index, std::any> values_;
};

// A connection taken over from the server (for WebSockets): the socket's descriptor and the
// bytes already read past the request. The taker owns and closes the descriptor.
struct Conn {
  int fd = -1;
  std::string buffered;
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sends the status line and headers (once; later calls are ignored).
  virtual void write_header(int status) = 0;
  // Writes body bytes (sending a 200 header first when none was sent); false once the
  // client is gone.
  virtual bool write(std::string_view data) = 0;
  // Pushes what was written so far to the client (streams, server-sent events).
  virtual bool flush() = 0;
  // A stream's bytes written, without waiting, by the thread that produced them while the
  // handler waits; the handler touches the writer again only after the call returned.
  // Sent: all of data is on the wire. Held: the socket filled up; what it did not take goes
  // out first with the handler's next flush(). Full: nothing was taken, as the client is
  // behind: write() the data on the handler's thread. Refused: nothing was taken, and none
  // will be (before the header was flushed, with bytes still buffered, on a body of declared
  // length, a client gone, or a writer without its own socket): write() the data instead.
  enum class Now { Sent, Held, Full, Refused };
  virtual Now write_now(std::string_view) { return Now::Refused; }
  // Takes the connection out of the server; nullptr when that is not possible (nothing may
  // have been written yet).
  virtual std::unique_ptr<Conn> take_over() { return nullptr; }
  virtual int status() const = 0;  // 0 until the header is written
  virtual bool wrote_header() const = 0;
  virtual size_t bytes_written() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Parses "/p?q" into a Request's target, path, raw_path and raw_query (for tests and the client).
void set_target(Request& r, std::string_view target);
// Percent-decoding of one path segment or query value ('+' kept in paths, space in queries).
std::string unescape_path(std::string_view s);
std::string unescape_query(std::string_view s);
std::string escape_query(std::string_view s);

// An HTTP token (method, header name): one or more tchars.
bool is_token(std::string_view s);

// The standard reason text for a status ("Not Found"), empty when unknown.
std::string_view status_text(int status);

}  // namespace tolvo::net
