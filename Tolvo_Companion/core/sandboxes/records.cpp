#include "Tolvo_Companion/core/sandboxes/records.hpp"

#include "Tolvo_Companion/core/text/lossy.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;

Result<std::vector<std::string>> texts(const json& v) {
  if (!v.is_array()) return fail("sandbox: not a list");
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(TRY(read_value<std::string>(e)));
  return out;
}

Result<std::map<std::string, bool>> flags(const json& v) {
  if (!v.is_object()) return fail("sandbox: not an object");
  std::map<std::string, bool> out;
  for (const auto& [k, e] : v.items()) out[k] = TRY(read_value<bool>(e));
  return out;
}

template <class T>
Result<std::vector<T>> rows(const json& v) {
  if (!v.is_array()) return fail("sandbox: not a list");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(TRY(T::read(e)));
  return out;
}

Status object(const json& v) {
  if (!v.is_object()) return fail("sandbox: not an object");
  return {};
}

}  // namespace

Result<CompanionSandbox> CompanionSandbox::read(const json& v) {
  TRY_STATUS(object(v));
  CompanionSandbox s;
  s.session = TRY(required_key<std::string>(v, "session"));
  s.state = TRY(required_key<std::string>(v, "state"));
  s.keep = TRY(required_key<bool>(v, "keep"));
  s.watching = TRY(strict_key(v, "watching", texts));
  s.reason = TRY(strict_key<std::string>(v, "reason"));
  return s;
}

Result<RuntimeChoice> RuntimeChoice::read(const json& v) {
  TRY_STATUS(object(v));
  RuntimeChoice c;
  c.id = TRY(required_key<std::string>(v, "id"));
  c.supported = TRY(required_key<bool>(v, "supported"));
  c.why = TRY(strict_key<std::string>(v, "why"));
  c.installed = TRY(required_key<bool>(v, "installed"));
  c.running = TRY(required_key<bool>(v, "running"));
  c.recommended = TRY(required_key<bool>(v, "recommended"));
  c.chosen = TRY(required_key<bool>(v, "chosen"));
  c.size = TRY(strict_key<std::int64_t>(v, "size"));
  return c;
}

Result<RuntimeInstall> RuntimeInstall::read(const json& v) {
  TRY_STATUS(object(v));
  RuntimeInstall i;
  i.runtime = TRY(strict_key<std::string>(v, "runtime"));
  i.step = TRY(strict_key<std::string>(v, "step"));
  i.progress = TRY(strict_key<double>(v, "progress"));
  i.note = TRY(strict_key<std::string>(v, "note"));
  return i;
}

Result<SandboxesReply> SandboxesReply::read(const json& v) {
  TRY_STATUS(object(v));
  SandboxesReply r;
  r.sandboxes = TRY(strict_key(v, "sandboxes", rows<CompanionSandbox>));
  r.runtime = TRY(strict_key<std::string>(v, "runtime"));
  r.service = TRY(strict_key<std::string>(v, "service"));
  r.docker = TRY(strict_key<std::string>(v, "docker"));
  r.image = TRY(strict_key<std::string>(v, "image"));
  r.progress = TRY(strict_key<double>(v, "progress"));
  r.download = TRY(strict_key<std::int64_t>(v, "download"));
  r.note = TRY(strict_key<std::string>(v, "note"));
  r.agents = TRY(strict_key(v, "agents", flags));
  r.choices = TRY(strict_key(v, "choices", rows<RuntimeChoice>));
  r.install = TRY(strict_key(v, "install", RuntimeInstall::read));
  return r;
}

Result<SandboxAgentsAnswer> SandboxAgentsAnswer::read(const json& v) {
  TRY_STATUS(object(v));
  SandboxAgentsAnswer a;
  a.agents = TRY(strict_key(v, "agents", flags));
  return a;
}

}  // namespace tolvo::companion
