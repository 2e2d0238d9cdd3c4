#include "internal/httpapi/reply.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/request.hpp"
#include "lib/json/json.hpp"
#include "lib/log/log.hpp"

namespace tolvo::httpapi {

namespace {

template <class J>
Reply json_reply(int status, const J& body) {
  Reply out{.status = status, .headers = {}, .body = tolvo::json::text(body), .code = {}};
  out.body += '\n';
  out.headers.set("Content-Type", "application/json");
  return out;
}

}  // namespace

Reply Reply::json(int status, const nlohmann::json& body) { return json_reply(status, body); }
Reply Reply::json(int status, const nlohmann::ordered_json& body) { return json_reply(status, body); }

Reply Reply::error(const Refusal& no) {
  nlohmann::ordered_json body;
  body["error"] = no.code;
  body["message"] = no.text;
  Reply out = json_reply(no.status, body);
  out.code = no.code;
  return out;
}

Reply Reply::bytes(int status, std::string type, std::string body) {
  Reply out{.status = status, .headers = {}, .body = std::move(body), .code = {}};
  out.headers.set("Content-Type", std::move(type));
  return out;
}

Reply&& Reply::with(std::string name, std::string value) && {
  headers.set(std::move(name), std::move(value));
  return std::move(*this);
}

Reply Reply::page_not_found() {
  Reply out = bytes(404, "text/plain; charset=utf-8", "404 page not found\n");
  out.headers.set("X-Content-Type-Options", "nosniff");
  return out;
}

void write_failure(net::ResponseWriter& w, const net::Request& r, const Error& err) {
  if (const Reply* answer = err.detail<Reply>()) return write_reply(w, r, *answer);
  const Refusal* no = refusal_in(err);
  if (no == nullptr) log::default_logger()->warn("httpapi", {{"route", route_of(r)}, {"err", err}});
  write_refusal(w, r, no ? *no : kUnanswered);
}

void write_reply(net::ResponseWriter& w, const net::Request& r, const Result<Reply>& got) {
  if (!got) return write_failure(w, r, got.error());
  if (!got->code.empty()) {
    if (CallNote* n = call_note(r)) n->code = got->code;
  }
  // Each name replaces what a wrapper set before, as the writer form's set() does; a name
  // the Reply holds twice goes out twice.
  std::vector<std::string_view> seen;
  for (const auto& [k, v] : got->headers.all()) {
    if (std::find(seen.begin(), seen.end(), k) == seen.end()) {
      seen.push_back(k);
      w.header().set(k, v);
    } else {
      w.header().add(k, v);
    }
  }
  w.write_header(got->status);
  if (!got->body.empty()) w.write(got->body);
}

}  // namespace tolvo::httpapi
