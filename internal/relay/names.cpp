#include "internal/relay/names.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "lib/base/strings.hpp"
#include "lib/files/files.hpp"

namespace tolvo::relay {

namespace {

constexpr size_t kNameBytes = 40;

}  // namespace

std::string safe_name(std::string_view name) {
  std::string flat(name);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  std::string_view in = str::trim(flat);
  std::string out;
  for (size_t i = 0; i < in.size() && out.size() < kNameBytes;) {
    char32_t cp = 0;
    size_t n = str::decode_utf8(in, i, cp);
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    i += n;
    if (cp < 0x20 || cp == '"' || cp == '\\') continue;
    str::append_utf8(out, cp);
  }
  std::string_view kept = str::trim(out);
  return kept.empty() ? "Mac" : std::string(kept);
}

std::optional<std::string> saved_name(const std::filesystem::path& dir) {
  auto text = files::read(dir / "name.json");
  if (!text) return std::nullopt;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("name");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  const auto& name = it->get_ref<const std::string&>();
  if (str::trim(name).empty()) return std::nullopt;
  return safe_name(name);
}

Status save_name(const std::filesystem::path& dir, std::string_view name) {
  if (str::trim(name).empty()) return fail("name is required");
  nlohmann::json doc = {{"name", safe_name(name)}};
  return files::write_atomic(dir / "name.json", doc.dump());
}

}  // namespace tolvo::relay
