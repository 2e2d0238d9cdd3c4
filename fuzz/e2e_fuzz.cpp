// End-to-end frames as they come from a phone or another bridge: the first byte picks what the
// rest is, then the rest goes through the parser that reads it on the bridge.
//   0  a phone hello              1  a join hello
//   2  data frames of one session, separated by kSep, opened in order
//   3  an account box             4  a public key in base64, then an invite's secret and id
#include "fuzz/fuzz.hpp"

namespace tolvo::fuzz {
namespace {

void hello(std::string_view frame) {
  auto phone = priv(kPhonePriv).public_key();
  auto acc = e2e::accept(priv(kMacPriv), phone, frame, fixed_random());
  if (acc && acc->reply.size() != e2e::kReplyLen) broken("a reply that is not 83 bytes");
  if (acc && frame.size() != e2e::kHelloLen) broken("a hello of another length accepted");
}

void join_hello(std::string_view frame) {
  auto psk = e2e::invite_psk(kInviteSecret, kInviteId);
  if (!psk) broken("the invite's key");
  auto j = e2e::accept_join(priv(kMacPriv), frame, text(*psk), fixed_random());
  if (!j) return;
  if (j->reply.size() != e2e::kReplyLen || j->code.size() != 4) broken("a join reply or code of another size");
  if (frame.size() != e2e::kJoinHelloLen) broken("a join hello of another length accepted");
}

void data(std::string_view in) {
  e2e::Session s(bytes(kM2P), bytes(kP2M));
  for (auto frame : split(in)) {
    uint64_t before = s.recv_n();
    auto plain = s.open(frame);
    if (!plain) {
      if (s.recv_n() != before) broken("a frame that did not open moved the counter");
      continue;
    }
    if (s.recv_n() != before + 1) broken("an opened frame did not move the counter by one");
    if (plain->size() + e2e::kHeadLen + e2e::kTagLen != frame.size()) broken("a plaintext of the wrong size");
  }
}

void account_box(std::string_view box) {
  auto plain = e2e::open_account(priv(kBoxPriv), kBoxCode, box);
  if (plain && plain->size() > e2e::kMaxAccountPlain) broken("an account box over its limit opened");
}

void key_and_invite(std::string_view in) {
  auto parts = split(in);
  if (auto k = e2e::parse_public_b64(parts[0]); k && parts[0].size() != 44) broken("a key of another length");
  if (parts.size() >= 3) {
    auto psk = e2e::invite_psk(parts[1], parts[2]);
    if (psk && (parts[1].size() != e2e::kPskLen || parts[2].size() != e2e::kInviteIdLen)) {
      broken("an invite of other lengths");
    }
  }
}

}  // namespace
}  // namespace tolvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvo::fuzz;
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: hello(rest); break;
    case 1: join_hello(rest); break;
    case 2: tolvo::fuzz::data(rest); break;
    case 3: account_box(rest); break;
    default: key_and_invite(rest); break;
  }
  return 0;
}
