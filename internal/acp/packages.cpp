#include "internal/acp/packages.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include <re2/re2.h>

#include "lib/files/files.hpp"
#include "lib/json/json.hpp"

namespace tolvo::acp {

namespace fs = std::filesystem;

namespace {

const RE2 kPackageName("^(@[a-z0-9][a-z0-9._-]*/)?[a-z0-9][a-z0-9._-]*$");
const RE2 kVersionText(R"(^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");

// A decimal field; anything else counts 0, and a field too large counts as the largest.
int64_t version_field(std::string_view f) {
  if (f.empty()) return 0;
  for (char c : f) {
    if (c < '0' || c > '9') return 0;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int64_t>::max();
  if (ec != std::errc() || ptr != f.data() + f.size()) return 0;
  return v;
}

int sign(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }

}  // namespace

std::optional<NpxCommand> npx_package(const std::vector<std::string>& command) {
  if (command.size() < 2 || fs::path(command[0]).filename() != "npx") return std::nullopt;
  size_t i = 1;
  while (i < command.size() && (command[i] == "-y" || command[i] == "--yes")) ++i;
  if (i >= command.size() || !valid_package(command[i])) return std::nullopt;
  return NpxCommand{command[i], std::vector<std::string>(command.begin() + long(i) + 1, command.end())};
}

bool valid_package(std::string_view name) { return name.size() <= 214 && RE2::FullMatch(name, kPackageName); }

bool valid_version(std::string_view version) {
  return version.size() <= 64 && RE2::FullMatch(version, kVersionText);
}

std::string copy_name(std::string_view package, std::string_view version) {
  if (package.starts_with('@')) package.remove_prefix(1);
  std::string out(package);
  for (char& c : out) {
    if (c == '/') c = '+';
  }
  out += '@';
  out += version;
  return out;
}

VersionParts split_version(std::string_view version) {
  if (auto plus = version.find('+'); plus != std::string_view::npos) version = version.substr(0, plus);
  VersionParts v;
  std::string_view core = version;
  if (auto dash = version.find('-'); dash != std::string_view::npos) {
    core = version.substr(0, dash);
    v.pre = std::string(version.substr(dash + 1));
  }
  int64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (int k = 0; k < 3; ++k) {
    auto dot = k < 2 ? core.find('.') : std::string_view::npos;
    *fields[k] = version_field(core.substr(0, dot));
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  return v;
}

int compare_versions(std::string_view a, std::string_view b) {
  VersionParts x = split_version(a), y = split_version(b);
  if (int c = sign(x.major, y.major)) return c;
  if (int c = sign(x.minor, y.minor)) return c;
  if (int c = sign(x.patch, y.patch)) return c;
  if (x.pre == y.pre) return 0;
  if (x.pre.empty()) return 1;
  if (y.pre.empty()) return -1;
  return sign(x.pre, y.pre);
}

bool local_path(std::string_view p) {
  if (p.empty()) return false;
  fs::path path(p);
  if (path.is_absolute()) return false;
  fs::path clean = path.lexically_normal();
  return clean.empty() || *clean.begin() != "..";
}

Result<BinCopy> read_copy(const fs::path& root, const std::string& package) {
  fs::path dir = root / "node_modules" / package;
  std::string text = TRY(files::read(dir / "package.json"));
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return failf("acp: {}: not valid JSON", (dir / "package.json").string());
  std::string name = json::string_or_empty(doc, "name"), version = json::string_or_empty(doc, "version");
  if (name != package || !valid_version(version)) return fail("not the package asked for");
  auto it = doc.find("bin");
  std::string bin = TRY(bin_of(package, it == doc.end() ? nlohmann::json() : *it));
  std::error_code ec;
  if (!local_path(bin) || !fs::exists(dir / bin, ec)) return fail("the package's bin is not there");
  return BinCopy{package, version, (dir / bin).lexically_normal().string(), root.string()};
}

Result<std::string> bin_of(std::string_view package, const nlohmann::json& bin) {
  if (bin.is_string() && !bin.get_ref<const std::string&>().empty()) return bin.get<std::string>();
  bool strings = bin.is_object() && !bin.empty();
  if (strings) {
    for (const auto& value : bin) strings = strings && value.is_string();
  }
  if (!strings) return fail("the package has no bin");
  if (bin.size() == 1) return bin.begin()->get<std::string>();
  auto slash = package.rfind('/');
  std::string last(slash == std::string_view::npos ? package : package.substr(slash + 1));
  auto it = bin.find(last);
  if (it == bin.end()) return fail("the package has no bin of its name");
  return it->get<std::string>();
}

}  // namespace tolvo::acp
