// What the download origin serves: the first byte picks the document.
//   'm' the companion's update manifest ("companion/latest.json"), then the plan for it;
//   'a' the published sandbox base's manifest: parts base reference, architecture, document;
//   's' a package's signed listing: parts signer key (PEM), FILES, SIGNATURE.
// A manifest that reads must hold what its reader promises (an https package address, a size
// in bounds, a lower-case digest); a plan that prompts names a newer version; a base archive
// that reads adds up; a listing verifies only under the key that signed it.
#include "Tolvo_Companion/core/update/check.hpp"
#include "Tolvo_Companion/core/update/manifest.hpp"
#include "fuzz/fuzz.hpp"
#include "internal/sandbox/archive.hpp"
#include "lib/crypto/keys.hpp"

namespace tolvo::fuzz {
namespace {

void manifest(std::string_view doc) {
  using companion::UpdateManifest;
  using companion::UpdatePlan;
  auto r = UpdateManifest::parse(doc);
  auto* m = std::get_if<UpdateManifest>(&r);
  if (m == nullptr) return;
  if (!m->url.starts_with("https://")) broken("a package address that is not https");
  if (m->size < 1 || m->size > UpdateManifest::largest) broken("a package size out of bounds");
  if (!UpdateManifest::is_digest(m->sha256)) broken("a digest that is not 64 lower-case hex digits");
  if (!companion::CompanionVersion::parse(m->version)) broken("a version that does not read back");
  for (bool manual : {false, true}) {
    auto plan = UpdatePlan::decide("1.2.3", *m, "2.36.0", m->version, manual);
    if (plan.kind == UpdatePlan::Kind::prompt && !companion::CompanionVersion::is_newer(plan.version, "1.2.3"))
      broken("a prompt for a version that is not newer");
    if (plan.kind == UpdatePlan::Kind::quiet && manual) broken("a manual check kept quiet");
  }
}

void base_archive(std::string_view in) {
  auto parts = split(in);
  if (parts.size() < 3) return;
  auto p = sandbox::parse_manifest(parts[2], parts[0], parts[1]);
  if (!p) return;
  if (!sandbox::valid(p->archive)) broken("a base archive that does not add up");
  if (!p->origin.starts_with("https://") || p->origin.ends_with('/')) broken("an origin that is not https or ends in /");
}

void listing(std::string_view in) {
  auto parts = split(in);
  if (parts.size() < 3) return;
  auto team = companion::UpdateSignature::team_of(parts[0]);
  auto der = crypto::ed25519_public_der(parts[0]);
  if (team.has_value() != der.has_value()) broken("a key with a team but no key, or the other way");
  if (team && !companion::UpdateCheck::valid_team(team)) broken("a team that is not 10 letters and digits");
  if (der && crypto::ed25519_verify(*der, parts[1], parts[2])) {
    // What verifies must not verify once changed.
    std::string changed(parts[1]);
    changed += '\n';
    if (crypto::ed25519_verify(*der, changed, parts[2])) broken("a changed listing verifies");
  }
}

}  // namespace
}  // namespace tolvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvo;
  auto picked = fuzz::pick(data, size);
  if (!picked) return 0;
  auto [kind, in] = *picked;
  if (kind == 'm') fuzz::manifest(in);
  if (kind == 'a') fuzz::base_archive(in);
  if (kind == 's') fuzz::listing(in);
  return 0;
}
