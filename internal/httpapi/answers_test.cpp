#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/daemon/daemon.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/reply.hpp"
#include "lib/net/recorder.hpp"

namespace tolvo::httpapi {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(JsonText, EscapingModes) {
  struct Case {
    std::string in, plain, html;
  };
  const Case cases[] = {
      {"a<b>&c", R"("a<b>&c")", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")", R"("\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")", R"("line\u2028para\u2029")"},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")", R"("bad\ufffd\ufffd")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")", R"("cut\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_quote(c.in, Escape::Plain), c.plain) << c.in;
    EXPECT_EQ(json_quote(c.in, Escape::Html), c.html) << c.in;
  }
}

TEST(JsonText, MapsSortRecordsKeepOrder) {
  json m{{"zeta", 1}, {"Alpha", 2}, {"alpha", 3}, {"\xc3\xa9", 4}, {"a", json::array()}};
  EXPECT_EQ(json_text(m), R"({"Alpha":2,"a":[],"alpha":3,"zeta":1,"é":4})");
  ordered_json rec;
  rec["error"] = "x";
  rec["message"] = "y";
  rec["app"] = nullptr;
  EXPECT_EQ(json_text(rec), R"({"error":"x","message":"y","app":null})");
}

TEST(JsonText, Numbers) {
  struct Case {
    json v;
    std::string want;
  };
  const Case cases[] = {
      {json(0), "0"},          {json(-12), "-12"},        {json(uint64_t(18446744073709551615ull)), "18446744073709551615"},
      {json(1.5), "1.5"},      {json(0.1), "0.1"},        {json(100.0), "100"},
      {json(1e20), "100000000000000000000"},              {json(1e21), "1e+21"},
      {json(0.000001), "0.000001"},                       {json(0.0000001), "1e-7"},
      {json(-2.5e-8), "-2.5e-8"},                         {json(123456789.125), "123456789.125"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_text(c.v), c.want);
}

TEST(WriteErr, ShapeAndNote) {
  net::Recorder rec;
  Capture cap(rec);
  net::Request r = net::make_request("GET", "/api/me");
  auto note = attach_note(r);
  write_err(cap, r, 401, "client_header", "missing client header");
  EXPECT_EQ(rec.code(), 401);
  EXPECT_EQ(rec.sent_headers.value("Content-Type"), "application/json");
  EXPECT_FALSE(rec.sent_headers.has("X-Pelk-Error"));
  EXPECT_EQ(rec.body, "{\"error\":\"client_header\",\"message\":\"missing client header\"}\n");
  EXPECT_EQ(note->code, "client_header");
  EXPECT_EQ(call_note(r), note.get());
  EXPECT_EQ(cap.sent_status, 401);

  // Any writer carries the code to the note: it travels with the request, not the writer.
  net::Recorder other;
  write_err(other, r, 403, "forbidden", "x");
  EXPECT_EQ(note->code, "forbidden");

  // Without a note: the same answer, and no code goes anywhere.
  net::Request bare = net::make_request("GET", "/api/me");
  EXPECT_EQ(call_note(bare), nullptr);
  net::Recorder plain;
  write_err(plain, bare, 400, "bad", "<&>");
  EXPECT_EQ(plain.body, "{\"error\":\"bad\",\"message\":\"<&>\"}\n");
  net::Recorder empty;
  write_err(empty, bare, 400, "bad", "");
  EXPECT_EQ(empty.body, "{\"error\":\"bad\",\"message\":\"\"}\n");
}

TEST(Capture, FirstStatusWins) {
  net::Recorder rec;
  Capture cap(rec);
  cap.write_header(404);
  cap.write_header(500);
  cap.write("x");
  EXPECT_EQ(rec.code(), 404);
  EXPECT_EQ(cap.sent_status, 404);

  net::Recorder rec2;
  Capture cap2(rec2);
  cap2.write("body");
  cap2.write_header(500);
  EXPECT_EQ(rec2.code(), 200);
  EXPECT_EQ(cap2.sent_status, 200);
  EXPECT_TRUE(cap2.wrote);
  EXPECT_TRUE(cap2.flush());
  EXPECT_EQ(rec2.flushes, 1);
  EXPECT_EQ(&cap2.unwrap(), &rec2);
}

TEST(WriteDaemon, FailureCodes) {
  struct Case {
    std::optional<daemon::Failure> f;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {daemon::Failure{"timeout", "The app did not answer.", false, ""}, 504,
       R"({"error":"timeout","message":"The app did not answer."})"},
      {daemon::Failure{"pelk_quit", "", false, ""}, 503, R"({"error":"pelk_quit","message":"daemon error"})"},
      {daemon::Failure{"daemon_unreachable", "Cannot reach the Pelk daemon.", false, ""}, 503,
       R"({"error":"daemon_unreachable","message":"Cannot reach the Pelk daemon."})"},
      {daemon::Failure{"unauthorized", "Refused.", false, ""}, 502, R"({"error":"daemon","message":"Refused."})"},
      {daemon::Failure{"", "", false, ""}, 502, R"({"error":"daemon","message":"daemon error"})"},
      {daemon::Failure{"TIMEOUT", "x", false, ""}, 502, R"({"error":"daemon","message":"x"})"},
      {std::nullopt, 502, R"({"error":"daemon","message":"daemon error"})"},
  };
  for (const Case& c : cases) {
    Error err = c.f ? Error::wrap("desk: call", daemon::failure(*c.f)) : ErrDeadline;
    net::Recorder rec;
    write_daemon(rec, net::make_request("GET", "/api/desk"), err);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body, c.body + "\n");
  }
}

TEST(Answers, EndedAndNotFound) {
  net::Recorder rec;
  write_ended(rec, net::make_request("GET", "/api/me"));
  EXPECT_EQ(rec.code(), 401);
  EXPECT_EQ(rec.sent_headers.value("X-Pelk-Error"), "access_ended");
  EXPECT_EQ(rec.body, "{\"error\":\"access_ended\",\"message\":\"Your access to this computer ended.\"}\n");
  net::Recorder nf;
  not_found(nf);
  EXPECT_EQ(nf.code(), 404);
  EXPECT_EQ(nf.sent_headers.value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(nf.sent_headers.value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(nf.body, "404 page not found\n");
}

// A returned answer goes out as the writer form would have written it: a Reply as it stands,
// a refusal found through wrapping as write_refusal writes it, a Reply carried by a failure as
// that Reply, and any other failure as the one 500 (its message not shown).
TEST(WriteReply, EachOutcomeAsTheWriterForm) {
  struct Case {
    std::string name;
    Result<Reply> got;
    std::function<void(net::ResponseWriter&, const net::Request&)> writer;
  };
  const Refusal gone{404, "not_found", "That terminal is closed."};
  Case cases[] = {
      {"json", Reply::json(201, json{{"b", 1}, {"a", true}}),
       [](net::ResponseWriter& w, const net::Request&) { write_json(w, 201, json{{"b", 1}, {"a", true}}); }},
      {"refusal", reject(gone), [&](net::ResponseWriter& w, const net::Request& r) { write_refusal(w, r, gone); }},
      {"wrapped refusal", fail_wrap("terminals: open", reject(gone).error()),
       [&](net::ResponseWriter& w, const net::Request& r) { write_refusal(w, r, gone); }},
      {"error with a header",
       reject(Reply::error({401, "access_ended", "Your access to this computer ended."}).with("X-Pelk-Error", "access_ended")),
       [](net::ResponseWriter& w, const net::Request& r) { write_ended(w, r); }},
      {"plain 404", reject(Reply::page_not_found()), [](net::ResponseWriter& w, const net::Request&) { not_found(w); }},
      {"no body", Reply::empty(204), [](net::ResponseWriter& w, const net::Request&) { w.write_header(204); }},
      {"unanswered", fail("secret: /home/x/key unreadable"),
       [](net::ResponseWriter& w, const net::Request& r) { write_refusal(w, r, kUnanswered); }},
  };
  for (auto& c : cases) {
    net::Request r = net::make_request("POST", "/api/x");
    auto note = attach_note(r);
    net::Recorder want, got;
    c.writer(want, r);
    const std::string want_code = note->code;
    note->code.clear();
    write_reply(got, r, c.got);
    EXPECT_EQ(got.code(), want.code()) << c.name;
    EXPECT_EQ(got.body, want.body) << c.name;
    EXPECT_EQ(got.sent_headers.all().size(), want.sent_headers.all().size()) << c.name;
    for (const auto& [k, v] : want.sent_headers.all()) EXPECT_EQ(got.sent_headers.value(k), v) << c.name << " " << k;
    EXPECT_EQ(note->code, want_code) << c.name;
  }
}

// A header the Reply names replaces the one a wrapper set before; the others stay.
TEST(WriteReply, HeadersReplaceTheWrappers) {
  net::Recorder rec;
  rec.header().set("Cache-Control", "no-cache");
  rec.header().set("X-Request", "7");
  write_reply(rec, net::make_request("GET", "/x"), Reply::json(200, json::object()).with("Cache-Control", "no-store"));
  EXPECT_EQ(rec.sent_headers.values("Cache-Control"), std::vector<std::string>{"no-store"});
  EXPECT_EQ(rec.sent_headers.value("X-Request"), "7");
}

// Each rule of the body reader, on the edges where the routes' readers differed.
TEST(ReadObject, EachRule) {
  using V = BodyRules::Values;
  struct Case {
    std::string body;
    BodyRules rules;
    std::optional<std::string> want;  // nullopt: refused
  };
  const Case cases[] = {
      {R"({"a":1})", {.max = 16}, R"({"a":1})"},
      {"", {.max = 16}, std::nullopt},
      {" \n", {.max = 16, .empty = true}, "{}"},
      {"null", {.max = 16}, std::nullopt},
      {"null", {.max = 16, .null = true}, "{}"},
      {"[1]", {.max = 16, .null = true}, std::nullopt},
      {R"({"a":"long"})", {.max = 8}, std::nullopt},
      {"{} x", {.max = 16}, std::nullopt},
      // first: the value that ends within max bytes counts; what follows is never read.
      {R"({"a":1} and more than max)", {.max = 7, .first = true}, R"({"a":1})"},
      {R"({"a":12345})", {.max = 6, .first = true}, std::nullopt},
      {"", {.max = 16, .first = true}, std::nullopt},
      {R"({"a":1,"b":2})", {.max = 32, .keys = {"a"}}, std::nullopt},
      {R"({"a":1,"b":2})", {.max = 32, .keys = {"a", "b"}}, R"({"a":1,"b":2})"},
      {R"({"a":1})", {.max = 32, .values = V::TextOrNull}, std::nullopt},
      {R"({"a":"x","b":null})", {.max = 32, .values = V::TextOrNull}, R"({"a":"x","b":null})"},
      {R"({"a":null})", {.max = 32, .values = V::NotNull}, std::nullopt},
  };
  for (const Case& c : cases) {
    net::Request r = net::make_request("POST", "/x", c.body);
    auto got = read_object(r, c.rules);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.body;
    } else {
      ASSERT_TRUE(got.has_value()) << c.body;
      EXPECT_EQ(got->dump(), *c.want) << c.body;
    }
  }
}

}  // namespace
}  // namespace tolvo::httpapi
