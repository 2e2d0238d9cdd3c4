#include "internal/sandbox/image.hpp"

#include <algorithm>
#include <charconv>

#include <re2/re2.h>

#include "internal/sandbox/hasher.hpp"

namespace tolvo::sandbox {

namespace {

constexpr std::string_view kBaseDir = "base/";

const TreeFile* find_file(std::span<const TreeFile> fsys, std::string_view name) {
  for (const auto& f : fsys) {
    if (f.path == name) return &f;
  }
  return nullptr;
}

int64_t number(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

}  // namespace

std::vector<std::string> image_files(std::span<const TreeFile> fsys) {
  std::vector<std::string> names;
  names.reserve(fsys.size());
  for (const auto& f : fsys) names.emplace_back(f.path);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> base_files(std::span<const TreeFile> fsys) {
  auto names = image_files(fsys);
  std::erase_if(names, [](const std::string& n) { return !n.starts_with(kBaseDir); });
  return names;
}

std::vector<std::string> layer_files(std::span<const TreeFile> fsys) {
  auto names = image_files(fsys);
  std::erase_if(names, [](const std::string& n) { return n.starts_with(kBaseDir); });
  return names;
}

std::string files_hash(std::span<const TreeFile> fsys, std::string_view seed, const std::vector<std::string>& names) {
  Hasher h;
  const char zero = '\0';
  if (!seed.empty()) {
    h.add(seed);
    h.add(std::string_view(&zero, 1));
  }
  for (const auto& name : names) {
    h.add(name);
    h.add(std::string_view(&zero, 1));
    if (const TreeFile* f = find_file(fsys, name)) h.add(f->body);
  }
  return h.hex().substr(0, 12);
}

std::string base_tag_of(std::span<const TreeFile> fsys) {
  return std::string(kBasePrefix) + files_hash(fsys, "", base_files(fsys));
}

std::string image_tag_of(std::span<const TreeFile> fsys) {
  return std::string(kLayerPrefix) + files_hash(fsys, base_tag_of(fsys), layer_files(fsys));
}

std::string base_tag() {
  static const std::string tag = base_tag_of(image_tree());
  return tag;
}

std::string image_tag() {
  static const std::string tag = image_tag_of(image_tree());
  return tag;
}

std::string_view strip_registry(std::string_view ref) {
  if (ref.starts_with(kRegistryPrefix)) ref.remove_prefix(kRegistryPrefix.size());
  return ref;
}

std::optional<std::pair<int64_t, int64_t>> build_step(std::string_view line) {
  static const RE2 re(R"((?:\[(?:[^\]]*\s)?|Step )(\d+)/(\d+)\b)");
  std::string step, total;
  if (!RE2::PartialMatch(line, re, &step, &total)) return std::nullopt;
  int64_t s = number(step), t = number(total);
  if (t <= 0 || s <= 0 || s > t) return std::nullopt;
  return std::pair{s, t};
}

}  // namespace tolvo::sandbox
