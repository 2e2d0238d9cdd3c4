// Makes the seed corpus of the fuzz targets: valid frames of each kind, built on the phone
// stand-in that shares no code with the bridge, and the edge cases next to them.
//   fuzz_seeds <corpus folder>          writes the seeds
//   fuzz_seeds --check <corpus folder>  fails when a seed on disk is missing or differs
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz.hpp"
#include "internal/e2e/testing/phone.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::fuzz {
namespace {

using json = nlohmann::json;
using Seeds = std::map<std::string, std::string>;  // "<target>/<name>" to bytes

const std::string kCh = "00112233445566ff";
const std::string kChRaw("\x00\x11\x22\x33\x44\x55\x66\xff", 8);

std::string b64(std::string_view s) { return crypto::base64_encode(s, crypto::B64::Std); }

std::string hello() { return e2e_phone::Phone(kPhonePriv).hello(kPhoneEph, kPhoneNonce); }
std::string join_hello() { return e2e_phone::Phone(kPhonePriv).join_hello(kPhoneEph, kPhoneNonce); }
std::string on_channel(std::string_view frame) { return "B\x01" + kChRaw + std::string(frame); }

void outer(Seeds& s) {
  json open{{"t", "open"}, {"ch", kCh}, {"keyHash", kKeyHash}};
  s["outer/channel"] = join({open.dump(), on_channel(hello()), on_channel(std::string("Q1\x03", 3) + std::string(20, 'x'))});
  json upper{{"t", "open"}, {"ch", "00112233445566FF"}, {"keyHash", kKeyHash}};
  s["outer/channel-upper-case"] = join({upper.dump(), on_channel(hello())});
  s["outer/channel-closed"] = join({open.dump(), json{{"t", "close"}, {"ch", "00112233445566FF"}}.dump(), on_channel(hello())});
  s["outer/join"] = join({json{{"t", "open"}, {"ch", kCh}, {"join", kJoinHash}}.dump(), on_channel(join_hello())});
  s["outer/opens-refused"] = join({
      json{{"t", "open"}, {"ch", "0011"}, {"keyHash", kKeyHash}}.dump(),
      json{{"t", "open"}, {"ch", kCh}, {"keyHash", "short"}}.dump(),
      json{{"t", "open"}, {"ch", kCh}, {"keyHash", kKeyHash}, {"join", kJoinHash}}.dump(),
      json{{"t", "open"}, {"ch", kCh}, {"join", std::string(64, 'B')}}.dump(),
      json{{"t", "open"}, {"ch", "zz112233445566ff"}, {"keyHash", kKeyHash}}.dump(),
      json{{"t", "open"}, {"ch", 7}}.dump(),
  });
  s["outer/link-words"] = join({
      json{{"t", "ping"}}.dump(),
      json{{"t", "unsaved"}, {"of", "link"}}.dump(),
      json{{"t", "unsaved"}, {"of", "unlink"}, {"keyHash", kKeyHash}}.dump(),
      json{{"t", "unsaved"}, {"of", "sync"}}.dump(),
      json{{"t", "push-gone"}, {"token", std::string(64, 'f')}}.dump(),
      json{{"t", "push-gone"}, {"token", "XYZ"}}.dump(),
      json{{"t", "diag-ok"}, {"id", "r1"}}.dump(),
      json{{"t", "diag-no"}, {"id", "r1"}, {"of", "bad"}}.dump(),
      json{{"t", "close"}, {"ch", kCh}}.dump(),
  });
  s["outer/plain-calls"] = join({
      json{{"t", "req"}, {"id", "1"}, {"method", "GET"}, {"path", "/healthz"}}.dump(),
      json{{"t", "req"},
           {"id", "2"},
           {"method", "POST"},
           {"path", "/api/echo"},
           {"query", "?a=1"},
           {"headers", {{"content-type", "text/plain"}, {"authorization", "Bearer tok"}}},
           {"body", b64("hello")}}
          .dump(),
      json{{"t", "req"}, {"id", "3"}, {"method", "GET"}, {"path", "/api/relay-account"}}.dump(),
      json{{"t", "req"}, {"id", "4"}, {"method", "POST"}, {"path", "/api/x"}, {"body", "not base64!"}}.dump(),
      json{{"t", "req"}, {"id", "5"}, {"method", "DELETE"}, {"path", "/api/x"}}.dump(),
      json{{"t", "req"}, {"id", "6"}, {"method", "GET"}, {"path", "/api/a/../../etc"}}.dump(),
  });
  s["outer/not-frames"] = join({"", "not json", "[1,2]", "{\"t\":5}", "{\"t\":\"unknown\"}", "B", "B\x02", "B\x01short",
                                on_channel("Q1\x01")});
}

void channel(Seeds& s) {
  auto req = [](int64_t id, std::string m, std::string p) { return json{{"t", "req"}, {"id", id}, {"m", m}, {"p", p}}; };
  s["channel/healthz"] = req(1, "GET", "/healthz").dump();
  json post = req(2, "POST", "/api/echo");
  post["h"] = {{"content-type", "text/plain"}, {"x-other", "dropped"}};
  post["b"] = b64("first");
  post["more"] = true;
  s["channel/streamed-body"] =
      join({post.dump(), json{{"t", "data"}, {"id", 2}, {"b", b64(" second")}}.dump(), json{{"t", "end"}, {"id", 2}}.dump(),
            json{{"t", "ping"}}.dump()});
  json query = req(3, "GET", "/api/sessions");
  query["q"] = "?limit=5";
  s["channel/calls"] = join({query.dump(), req(3, "GET", "/api/again").dump(), req(0, "GET", "/healthz").dump(),
                             req(-4, "GET", "/healthz").dump(), req(5, "PUT", "/api/x").dump(), req(6, "GET", "/etc/passwd").dump(),
                             req(7, "GET", "/api//x").dump(), json{{"t", "cancel"}, {"id", 3}}.dump(),
                             json{{"t", "req"}, {"id", 8}, {"m", "POST"}, {"p", "/api/x"}, {"b", "%%%"}}.dump()});
  std::vector<std::string> many;
  for (int i = 1; i <= 33; ++i) many.push_back(req(i, "GET", "/healthz").dump());
  s["channel/33-calls"] = join(many);
  s["channel/not-inner"] = join({json{{"t", "ping"}}.dump(), "[]", json{{"t", "ping"}}.dump()});
  s["channel/unsealed"] = join({json{{"t", "ping"}}.dump(), "R" + std::string("Q1\x03", 3) + std::string(16, '\0')});
}

void inner(Seeds& s) {
  s["inner/request"] = json{{"t", "req"},   {"id", 7},          {"m", "POST"}, {"p", "/api/x"},
                            {"q", "a=1"},    {"h", {{"accept", "*/*"}}}, {"b", b64("body")}, {"more", true}}
                           .dump();
  s["inner/answer"] = json{{"t", "head"}, {"id", 9007199254740993LL}, {"s", 200}, {"h", {{"content-type", "text/plain"}}}}.dump();
  s["inner/failure"] = json{{"t", "err"}, {"id", 1}, {"e", "the answer was cut short \u00e9\u4e2d"}}.dump();
  s["inner/nulls"] = R"({"t":null,"id":null,"h":null,"more":null,"s":-1})";
  s["inner/wrong-types"] = R"({"t":"req","id":1.5,"h":{"a":1}})";
  s["inner/escapes"] = R"({"t":"data","b":"\u0000\ud83d\ude00","h":{"":"","\u0000":"x"}})";
  s["inner/huge-number"] = R"({"t":"end","id":18446744073709551615})";
}

void e2e(Seeds& s) {
  auto op = [](char k, std::string_view rest) { return std::string(1, k) + std::string(rest); };
  s["e2e/hello"] = op(0, hello());
  std::string low = hello();
  std::fill(low.begin() + 3, low.begin() + 35, '\0');
  s["e2e/hello-low-order"] = op(0, low);
  s["e2e/join-hello"] = op(1, join_hello());
  // The phone's half of the session the target opens frames of.
  auto session = [] {
    e2e_phone::Channel c;
    c.p2m = kP2M;
    c.m2p = kM2P;
    return c;
  };
  auto phone = session();
  std::string f0 = phone.seal("{\"t\":\"ping\"}"), f1 = phone.seal(""), f2 = phone.seal(std::string(1000, 'p'));
  s["e2e/frames-in-order"] = op(2, join({f0, f1, f2}));
  s["e2e/frames-replayed"] = op(2, join({f0, f0, f1}));
  s["e2e/frame-largest"] = op(2, session().seal(std::string(e2e::kMaxPlain, 'z')));
  s["e2e/frame-too-large"] = op(2, session().seal(std::string(e2e::kMaxPlain + 1, 'z')));
  s["e2e/frames-short"] = op(2, join({"", "Q1\x03", std::string("Q1\x03", 3) + std::string(15, '\0')}));
  s["e2e/account-box"] = op(3, e2e_phone::seal_account(e2e_phone::public_of(kBoxPriv), kBoxCode, "{\"accounts\":[]}", kPhoneEph));
  s["e2e/key-and-invite"] = op(4, join({b64(e2e_phone::public_of(kPhonePriv)), kInviteSecret, kInviteId}));
}

Seeds all() {
  Seeds s;
  outer(s);
  channel(s);
  inner(s);
  e2e(s);
  return s;
}

}  // namespace

std::string contents(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace tolvo::fuzz

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  bool check = argc == 3 && std::string_view(argv[1]) == "--check";
  if (argc != 2 && !check) {
    fmt::print(stderr, "usage: {} [--check] <corpus folder>\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[argc - 1];
  int wrong = 0;
  for (const auto& [name, bytes] : tolvo::fuzz::all()) {
    const fs::path p = dir / name;
    if (check) {
      if (!fs::exists(p) || tolvo::fuzz::contents(p) != bytes) {
        fmt::print(stderr, "{}: missing or out of date; run {} {}\n", p.string(), argv[0], dir.string());
        ++wrong;
      }
      continue;
    }
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  return wrong ? 1 : 0;
}
