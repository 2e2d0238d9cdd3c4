#include "internal/httpapi/tables.hpp"

#include "lib/crypto/crypto.hpp"

namespace tolvo::httpapi {

bool Slots::try_take() {
  int n = free_.load();
  while (n > 0) {
    if (free_.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

void Slots::give() { free_.fetch_add(1); }

// Definitions in start-up order.
const std::string kAcpProcess = crypto::hex_encode(crypto::random_bytes(4));

const Context& done_context() {
  static const Context fired = [] {
    Context c = Context::background().child();
    c.cancel();
    return c;
  }();
  return fired;
}

const NameSet kKnownToggles{"dangerously_skip_permissions", "dangerously_bypass_approvals_and_sandbox", "web_search",
                           "yolo", "force"};
const NameSet kArtifactExts{"md",   "markdown", "mdx",  "txt",  "pdf",  "doc",  "docx", "rtf",     "odt",
                           "pages", "epub",    "csv",  "tsv",  "xls",  "xlsx", "ods",  "numbers", "ppt",
                           "pptx", "odp",      "key",  "html", "htm",  "png",  "jpg",  "jpeg",    "gif",
                           "webp", "heic",     "heif", "svg",  "bmp",  "tif",  "tiff", "mp4",     "mov",
                           "m4v",  "webm",     "mp3",  "m4a",  "wav",  "aiff", "flac", "zip",     "tar",
                           "tgz",  "gz",       "7z",   "dmg",  "pkg",  "ipa",  "apk",  "ipynb"};
const NameSet kBuildFolders{"node_modules", "vendor", "pods", ".venv", "venv", "__pycache__", ".build", "deriveddata",
                           ".next"};
const NameSet kHousekeepingNames{"readme",   "changelog", "contributing", "license", "code_of_conduct",
                                "security", "claude",    "agents",       "gemini"};
const NameSet kSettingsNames{"requirements.txt", "cmakelists.txt", "robots.txt"};
const NameSet kSourceFolders{"src", "app", "components", "pages", "templates", "public", "web", "static"};
const NameSet kFindSkip{"node_modules", ".build", "deriveddata", "pods", ".venv", "venv", "__pycache__", "target",
                       ".next"};
const NameSet kFolderActions{"project:add", "project:remove", "workspace:import", "bootstrap:import"};
const NameSet kOwnersCalls{"catalog:resolverepositorysources"};
const NameSet kOwnersGroups{"project", "projects", "workspace", "bootstrap", "catalog", "portal"};
Slots transfers(2);
const RE2 kInjectedRE(
    "(?s)<(?:system-reminder|local-command-caveat)>.*?(?:</(?:system-reminder|local-command-caveat)>|\\z)");
const NameSet kSecretExts{".pem", ".key", ".p12", ".pfx", ".jks", ".keystore"};
const NameSet kGuardedNames{".env", ".envrc", ".dev.vars", ".npmrc", ".pypirc"};
const NameSet kTextExts{
    "txt",   "text",      "log",          "csv",        "tsv",     "json",    "jsonl",  "ndjson",  "yaml",
    "yml",   "toml",      "ini",          "cfg",        "conf",    "env",     "xml",    "svg",     "plist",
    "go",    "mod",       "sum",          "swift",      "js",      "mjs",     "cjs",    "ts",      "tsx",
    "jsx",   "py",        "rb",           "rs",         "java",    "kt",      "kts",    "c",       "h",
    "cc",    "cpp",       "cxx",          "hpp",        "m",       "mm",      "cs",     "php",     "sh",
    "bash",  "zsh",       "fish",         "ps1",        "sql",     "css",     "scss",   "sass",    "less",
    "vue",   "svelte",    "lua",          "pl",         "r",       "dart",    "scala",  "ex",      "exs",
    "erl",   "hs",        "ml",           "clj",        "zig",     "nim",     "tf",     "hcl",     "gradle",
    "proto", "graphql",   "gql",          "lock",       "rst",     "tex",     "org",    "adoc",    "diff",
    "patch", "xcconfig",  "pbxproj",      "entitlements", "strings", "gitignore", "dockerignore", "editorconfig",
    "properties", "bat",  "cmd",          "vim",        "el",      "jl",      "sol",    "prisma",  "astro",
    "ipynb"};
const NameSet kTextNames{"makefile",   "dockerfile", "gemfile",    "procfile",      "rakefile", "justfile", ".gitignore",
                        ".gitattributes", ".env",   ".editorconfig", ".npmrc",     ".nvmrc",   ".prettierrc", ".eslintrc"};
const RE2 kReAbsPath("(?:[A-Za-z]:)?(?:/|\\\\)[^\\s'\"]+");
const RE2 kConfirmRE("(?i)[(\\[]\\s*(y|yes)\\s*/\\s*(n|no)\\s*[)\\]]");
const std::map<std::string, std::string, std::less<>> kGuestACPModes{{"claude", "default"}, {"gemini", "default"}};
const NameSet kInboxKey{"pinned", "snoozeUntil", "settled", "settledBy", "readAt", "unread"};
const NameSet kInboxFields{"id", "pin", "snoozeUntil", "settle", "read"};
const NameSet kQueueKey{"queued", "held"};
const std::map<std::string, std::string, std::less<>> kMergeMethods{
    {"squash", "Squash and merge"}, {"merge", "Create a merge commit"}, {"rebase", "Rebase and merge"}};
const RE2 kLauncherShape("^setup-[0-9a-f]{32}\\.html$");
const RE2 kPlainPath("^[A-Za-z0-9_./~+-]+$");
const RE2 kVersionShape("^[0-9]+(\\.[0-9]+){0,3}$");
const RE2 kHostIDRE("^[0-9a-f]{16}$");
const RE2 kShellIDRE("^xs-[0-9a-f]{16}-[0-9a-f]{6}$");
Slots unknown_pause(64);

std::string full_fold(std::string_view s) {
  static const std::pair<std::string_view, std::string_view> pairs[] = {
      {"\u00DF", "ss"}, {"\u1E9E", "ss"}, {"\uFB00", "ff"}, {"\uFB01", "fi"}, {"\uFB02", "fl"},
      {"\uFB03", "ffi"}, {"\uFB04", "ffl"}, {"\uFB05", "st"}, {"\uFB06", "st"}};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    for (const auto& [from, to] : pairs) {
      if (s.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += s[i++];
  }
  return out;
}

}  // namespace tolvo::httpapi
