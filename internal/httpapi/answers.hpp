#pragma once
// The one shape of JSON and error answers, and the response capture of the log middleware.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"
#include "lib/base/refusal.hpp"
#include "lib/json/json.hpp"
#include "lib/net/http.hpp"

namespace tolvo::httpapi {

using Escape = tolvo::json::Escape;

// Compact JSON text (lib/json): maps with sorted keys, ordered_json records in field order.
std::string json_text(const nlohmann::json& v, Escape esc = Escape::Plain);
std::string json_text(const nlohmann::ordered_json& v, Escape esc = Escape::Plain);
// One JSON string literal.
std::string json_quote(std::string_view s, Escape esc = Escape::Plain);

// The response writer every handler receives behind the log middleware: it keeps the
// status for the log lines.
class Capture : public net::ResponseWriter {
 public:
  explicit Capture(net::ResponseWriter& inner) : inner_(inner) {}

  net::Headers& header() override { return inner_.header(); }
  void write_header(int status) override;
  bool write(std::string_view data) override;
  bool flush() override { return inner_.flush(); }
  Now write_now(std::string_view data) override { return inner_.write_now(data); }
  std::unique_ptr<net::Conn> take_over() override { return inner_.take_over(); }
  int status() const override { return inner_.status(); }
  bool wrote_header() const override { return wrote; }
  size_t bytes_written() const override { return inner_.bytes_written(); }
  net::ResponseWriter& unwrap() { return inner_; }

  int sent_status = 200;  // the status sent; 200 until one is sent
  bool wrote = false;

 private:
  net::ResponseWriter& inner_;
};

// What a call's log line tells besides its status: the answer's error code and the calling
// device. It travels on the request, filled by the handler and the wrappers and read by the
// log middleware at the end, so no wrapper placed between them can lose it.
struct CallNote {
  std::string code;    // empty when none
  std::string device;  // set by authentication
};
// Gives the request a fresh note; the log middleware does this before anything else.
std::shared_ptr<CallNote> attach_note(net::Request& r);
// The call's note, or nullptr for a request that did not pass the log middleware.
CallNote* call_note(const net::Request& r);

// Sets Content-Type, sends the status, then the value as compact JSON and a newline.
void write_json(net::ResponseWriter& w, int status, const nlohmann::json& body);
void write_json(net::ResponseWriter& w, int status, const nlohmann::ordered_json& body);

// {"<key>": [record(item)...]}: a list answer of one kind of row.
template <class Items, class Record>
nlohmann::ordered_json rows_body(const char* key, const Items& items, Record record) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& item : items) rows.push_back(record(item));
  nlohmann::ordered_json body;
  body[key] = std::move(rows);
  return body;
}
// {"error": code, "message": message}; the code also goes into the call's note.
void write_err(net::ResponseWriter& w, const net::Request& r, int status, std::string_view code,
               std::string_view message);
// A refusal as an error answer.
void write_refusal(net::ResponseWriter& w, const net::Request& r, const Refusal& no);
// A failed daemon call as an error answer with the status its failure code calls for.
void write_daemon(net::ResponseWriter& w, const net::Request& r, const Error& err);
Refusal daemon_refusal(const Error& err);
// 401 "access_ended", also in X-Pelk-Error.
void write_ended(net::ResponseWriter& w, const net::Request& r);
// 403 "forbidden" "A guest cannot do this on this computer."
void guest_forbidden(net::ResponseWriter& w, const net::Request& r);
inline const Refusal kGuestForbidden{403, "forbidden", "A guest cannot do this on this computer."};
// The plain 404 that an unknown path gets.
void not_found(net::ResponseWriter& w);

// ---- the shared answers of the pairing files ----
// Answers the failures of the phone files and returns true when it wrote an answer.
bool phones_unchanged(net::ResponseWriter& w, const net::Request& r, const Error& err);
// The same answer as a value: none for a failure that is not of the phone files.
std::optional<Refusal> phones_refusal(const Error& err);
// A failed operation on one device: the phone files, a trusted phone, else 404 missing.
void write_revoke_err(net::ResponseWriter& w, const net::Request& r, const Error& err, std::string_view missing);
Refusal revoke_refusal(const Error& err, std::string_view missing);

}  // namespace tolvo::httpapi
