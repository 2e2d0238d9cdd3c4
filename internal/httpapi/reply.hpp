#pragma once
// The answer of a handler that answers once, as a value. Such a handler reads as a list of
// steps and returns what the caller is told:
//
//   Result<Reply> Group::route(net::Request& r) {
//     auto found = TRY(term_for(r));                    // a refusal here is the answer
//     if (!ok(found)) return reject(400, "bad_request", "bad body");
//     return Reply::json(200, {{"ok", true}});
//   }
//
// The row writes it: a Reply as it stands; a failure carrying a Refusal (lib/base/refusal.hpp,
// found through any wrapping) as that refusal's error answer, the way write_refusal writes it;
// a failure carrying a Reply (an answer that is no JSON error, such as the plain 404 of an
// unknown path) as that Reply; any other failure as the 500 of kUnanswered, logged. A handler
// that streams or takes the connection over keeps the writer form.
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"
#include "lib/base/refusal.hpp"
#include "lib/net/http.hpp"

namespace tolvo::httpapi {

struct Reply {
  int status = 200;
  net::Headers headers;
  std::string body;
  std::string code;  // an error answer's code, for the call's log line

  // Compact JSON and a newline, as write_json writes it.
  static Reply json(int status, const nlohmann::json& body);
  static Reply json(int status, const nlohmann::ordered_json& body);
  // {"error": code, "message": text}, as write_err writes it.
  static Reply error(const Refusal& no);
  // Bytes of a content type.
  static Reply bytes(int status, std::string type, std::string body);
  // No body at all, e.g. a redirect.
  static Reply empty(int status) { return Reply{.status = status, .headers = {}, .body = {}, .code = {}}; }
  // The plain 404 that an unknown path gets, as not_found writes it.
  static Reply page_not_found();
  // Adds a header before the answer goes out.
  Reply&& with(std::string name, std::string value) &&;
};

// What a failure without a Refusal answers: no handler means to send it, so it says little.
inline const Refusal kUnanswered{500, "internal", "This computer could not answer that."};

// A failure that answers as a refusal.
inline std::unexpected<Error> reject(Refusal no) {
  std::string message = "httpapi: " + no.code;
  return std::unexpected<Error>(refused(std::move(message), std::move(no)));
}
inline std::unexpected<Error> reject(int status, std::string code, std::string text) {
  return reject(Refusal{status, std::move(code), std::move(text)});
}
// A failure that answers with a whole Reply.
inline std::unexpected<Error> reject(Reply answer) {
  return std::unexpected<Error>(Error::with_detail("httpapi: answered " + std::to_string(answer.status), std::move(answer)));
}

// Writes a handler's result as the row does.
void write_reply(net::ResponseWriter& w, const net::Request& r, const Result<Reply>& got);
// Writes a failure as the row does, for the writer-form handlers that share steps with the others.
void write_failure(net::ResponseWriter& w, const net::Request& r, const Error& err);

// Runs a group's handler of either form and writes its answer, as a row does.
template <class G, class M>
void call_handler(G& g, M m, net::ResponseWriter& w, net::Request& r) {
  if constexpr (std::is_invocable_v<M, G&, net::Request&>) {
    write_reply(w, r, (g.*m)(r));
  } else {
    (g.*m)(w, r);
  }
}

}  // namespace tolvo::httpapi
