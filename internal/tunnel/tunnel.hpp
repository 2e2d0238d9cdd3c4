#pragma once
// The tunnel provider's connector `cloudflared` as a child process: the quick tunnel (a random
// public address under the provider's quick-tunnel domain) and the named tunnel (the owner's
// own hostname, authorised by a token passed only in the child's environment). Every text
// kept from the child's output is masked first, so failures and reasons never show the token,
// long keys or a quick tunnel's address. The package logs nothing itself.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::tunnel {

// The provider's domain for quick tunnels.
inline constexpr std::string_view kQuickDomain = "trycloudflare.com";

inline const Error ErrNotInstalled =
    Error::sentinel("cloudflared is not installed. Install it with: brew install cloudflared");

// A named tunnel that never came up, or whose token the provider refused.
struct Refused {
  std::string why;     // the masked output line that explains the end; may be empty
  bool token = false;  // the provider refused the token
  std::string text() const;
  Error error() const { return Error::with_detail(text(), *this); }
};

// The quick tunnel's current address. A null State reads as empty and ignores writes.
class State {
 public:
  std::string get() const;
  // Empty raw clears; otherwise the first address parse_url finds replaces the stored one.
  void set(std::string_view raw);

 private:
  mutable std::mutex mu_;
  std::string url_;
};
std::string get(const State* s);
void set(State* s, std::string_view raw);

// The cloudflared program on PATH; ErrNotInstalled when there is none.
Result<std::string> look();
// "http://127.0.0.1:" and the port, a decimal from 1 to 65535; else "bad listen port".
Result<std::string> origin_url(std::string_view port);
// Success for http://127.0.0.1:<port> with an empty or "/" path and nothing else.
Status loopback_origin(std::string_view origin);
// The first quick tunnel address in text, as "https://" and its host name.
std::optional<std::string> parse_url(std::string_view text);

// Masking of a child's output line: quick tunnel addresses become "[tunnel]", runs of 32 or
// more hexadecimal digits "REDACTED", and the text is cut to 300 bytes. redact_secret also
// replaces the token by "[token]" and runs of 48 or more base64-like characters first.
std::string redact_line(std::string_view line);
std::string redact_secret(std::string_view line, std::string_view token);

// Cuts a child's output into lines: a trailing carriage return goes, and a line that grows
// past max_line without a line feed is handed on whole and dropped from memory.
class Lines {
 public:
  static constexpr size_t kMaxLine = 1 << 20;
  explicit Lines(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}
  size_t write(std::string_view data);
  void flush();

 private:
  std::function<void(std::string_view)> fn_;
  std::string buf_;
};

// The runs start bin with the plain part of environ (the bridge's environment): the bridge's
// keys and settings never reach the child.
//
// Runs a quick tunnel to the origin at 127.0.0.1:port until it ends. The first address the
// child prints goes into state and to on_url; state is cleared at the end.
Status run(const Context& ctx, const std::string& bin, const std::vector<std::string>& environ, const std::string& port,
           State* state, const std::function<void(const std::string&)>& on_url);
// Runs a named tunnel to origin until it ends; on_up gets true when the first connection
// registers and false when the last one goes. It is called under the run's own lock, so it
// must not call back into the run.
Status run_named(const Context& ctx, const std::string& bin, const std::vector<std::string>& environ,
                 const std::string& origin, const std::string& token, const std::function<void(bool)>& on_up);

}  // namespace tolvo::tunnel
