// Redaction of free text before it enters a report: whatever could identify the user, their
// machine, projects or secrets becomes a fixed placeholder; the shape of the message stays.
#include <arpa/inet.h>
#include <string.h>

#include <array>
#include <functional>
#include <memory>
#include <set>

#include <re2/re2.h>

#include "internal/diag/internal.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::diag {

namespace detail {
namespace {

using Groups = std::vector<std::string_view>;  // whole match first, then each group

struct Rule {
  std::unique_ptr<RE2> re;
  std::string with;
  std::function<std::string(const Groups&)> fn;
};

// Expands "${N}" references of a replacement template.
void expand(std::string& out, std::string_view tmpl, const Groups& g) {
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '$' && i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
      auto close = tmpl.find('}', i + 2);
      if (close != std::string_view::npos) {
        size_t n = 0;
        bool num = close > i + 2;
        for (size_t k = i + 2; k < close; ++k) {
          if (tmpl[k] < '0' || tmpl[k] > '9') num = false;
          else n = n * 10 + size_t(tmpl[k] - '0');
        }
        if (num) {
          if (n < g.size()) out.append(g[n]);
          i = close;
          continue;
        }
      }
    }
    out += tmpl[i];
  }
}

// Every non-overlapping match, left to right, as the standard replace-all does it: an empty
// match right after a previous match is not replaced.
std::string replace_all(const RE2& re, std::string_view src,
                        const std::function<void(std::string&, const Groups&)>& repl) {
  int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> m(static_cast<size_t>(ngroups));
  std::string out;
  size_t last_end = 0, pos = 0;
  bool any = false;
  while (pos <= src.size()) {
    if (!re.Match(re2::StringPiece(src.data(), src.size()), pos, src.size(), RE2::UNANCHORED, m.data(), ngroups))
      break;
    size_t a0 = size_t(m[0].data() - src.data());
    size_t a1 = a0 + m[0].size();
    if (!any) {
      out.reserve(src.size() + 16);
      any = true;
    }
    out.append(src.substr(last_end, a0 - last_end));
    if (a1 > last_end || a0 == 0) {
      Groups g;
      g.reserve(m.size());
      for (auto& sp : m) g.emplace_back(sp.data() ? std::string_view(sp.data(), sp.size()) : std::string_view());
      repl(out, g);
    }
    last_end = a1;
    size_t width = 1;
    if (pos < src.size()) decode(src, pos, width);
    if (pos + width > a1) pos += width;
    else if (pos + 1 > a1) pos++;
    else pos = a1;
  }
  if (!any) return std::string(src);
  out.append(src.substr(last_end));
  return out;
}

const std::set<std::string, std::less<>>& kind_keys() {
  static const std::set<std::string, std::less<>> k{"jsonrpc", "method", "type",  "kind",  "level",  "severity",
                                                    "code",    "status", "stopreason", "errno", "syscall"};
  return k;
}

const std::set<std::string, std::less<>>& not_names() {
  static const std::set<std::string, std::less<>> k{
      "a",      "an",     "the",      "this",    "that",    "which",    "and",    "or",      "not",   "no",
      "is",     "isn't",  "was",      "wasn't",  "are",     "were",     "has",    "hasn't",  "have",  "had",
      "does",   "doesn't", "did",     "didn't",  "do",      "can",      "cannot", "can't",   "could", "couldn't",
      "must",   "should", "will",     "would",   "may",     "might",    "for",    "in",      "at",    "of",
      "on",     "to",     "from",     "with",    "by",      "as",       "if",     "failed",  "found", "missing",
      "exists", "already", "required", "unknown", "invalid", "empty",   "name",   "path",    "root",  "settings",
      "config", "access", "error",    "list"};
  return k;
}

std::string json_value(const Groups& g) {
  static const RE2 one_word(R"(^[\w./-]{1,40}$)");
  std::string key(g[1]);
  if (kind_keys().count(str::lower(key)) && RE2::PartialMatch(re2::StringPiece(g[3].data(), g[3].size()), one_word))
    return std::string(g[0]);
  return "\"" + key + "\"" + std::string(g[2]) + "\"<text>\"";
}

bool parses_as_ip(std::string_view s) {
  std::string addr(s);
  auto pct = addr.find('%');
  if (pct != std::string::npos) {
    if (pct + 1 == addr.size()) return false;  // a zone must not be empty
    addr.resize(pct);
  }
  unsigned char buf[16];
  if (addr.find(':') != std::string::npos) return inet_pton(AF_INET6, addr.c_str(), buf) == 1;
  return pct == std::string::npos && inet_pton(AF_INET, addr.c_str(), buf) == 1;
}

std::string ipv6(const Groups& g) {
  std::string_view cand = g[2], addr = cand, rest;
  if (!parses_as_ip(cand)) {
    size_t e = cand.size();
    while (e > 0 && (cand[e - 1] == '.' || cand[e - 1] == ':')) --e;
    if (e == cand.size() || e == 0 || !parses_as_ip(cand.substr(0, e))) return std::string(g[0]);
    addr = cand.substr(0, e);
    rest = cand.substr(e);
  }
  if (addr.find_first_not_of(':') == std::string_view::npos) return std::string(g[0]);
  return std::string(g[1]) + "<ip>" + std::string(rest);
}

std::string named(const Groups& g) {
  std::string v = str::lower(g[3]);
  if (not_names().count(v) || (!v.empty() && v[0] == '<')) return std::string(g[0]);
  return std::string(g[1]) + std::string(g[2]) + "<name>";
}

std::vector<Rule> build_rules() {
  std::vector<Rule> rules;
  auto add = [&](const char* pattern, std::string with, std::function<std::string(const Groups&)> fn = nullptr) {
    RE2::Options opt;
    opt.set_log_errors(true);
    auto re = std::make_unique<RE2>(pattern, opt);
    if (!re->ok()) std::abort();  // a broken built-in pattern is a build fault
    rules.push_back(Rule{std::move(re), std::move(with), std::move(fn)});
  };
  // 1. A shell prompt and its command.
  add(R"(^([\s\x{FEFF}]*[$%#>+])\s+\S.*$)", "${1} <command>");
  // 2. A JSON member with a string value.
  add(R"re("([A-Za-z_][\w.-]{0,40})"(\s*:\s*)"((?:[^"\\]|\\.)*)")re", "", json_value);
  // 3. A URL with a scheme.
  add(R"re([A-Za-z][A-Za-z0-9+.-]*://[^\s"'<>]+)re", "<url>");
  // 4. A remote copy address: user@host:path.
  add(R"(\b[\w.-]+@[\w.-]+:[\w./~-]+)", "<url>");
  // 5. An e-mail address.
  add(R"([\w.+-]+@[\w-]+\.[\w.-]+)", "<email>");
  // 6. A network or device path.
  add(R"re(\\\\(?:[?.]\\(?:[A-Za-z]:)?)?[^\s"'<>|:;,()\[\]{}]+)re", "<path>");
  // 7. A candidate IPv6 address, optionally with a zone.
  add(R"((^|[^\w.:%])([0-9A-Fa-f.]*:[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*(?:%[\w.-]+)?))", "", ipv6);
  // 8. An IPv4 address with an optional port.
  add(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b(?::\d{1,5}\b)?)", "<ip>");
  // 9. A bearer credential.
  add(R"((?i)\bbearer\s+\S+)", "Bearer <secret>");
  // 10. A JSON Web Token.
  add(R"(\beyJ[\w-]+\.[\w-]+\.[\w-]+)", "<secret>");
  // 11. API keys of the sk-/pk-/rk- form.
  add(R"(\b(?:sk|pk|rk)-[\w-]{8,})", "<secret>");
  // 12. Stripe keys: sk_/pk_/rk_ then live_ or test_.
  add(R"((^|[^A-Za-z0-9])(?:sk|pk|rk)_(?:live|test)_[\w-]{8,})", "${1}<secret>");
  // 13. GitHub fine-grained personal access tokens.
  add(R"(\bgithub_pat_[A-Za-z0-9_]{20,})", "<secret>");
  // 14. GitHub personal, OAuth, user-to-server, server-to-server and refresh tokens.
  add(R"(\bgh[pousr]_[A-Za-z0-9]{16,})", "<secret>");
  // 15. Slack tokens.
  add(R"(\bxox[abprs]-[\w-]+)", "<secret>");
  // 16. AWS access key ids, long-term and temporary.
  add(R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", "<secret>");
  // 17. A setting whose name says it is secret: the rest of the line goes.
  add(R"re((?i)\b([\w.-]*(?:key|token|secret|passw(?:or)?d|passphrase|credential|cookie|auth)[\w.-]*)(["']?\s*[:=]\s*)\S.*$)re",
      "${1}${2}<hidden>");
  // 18. An environment assignment.
  add(R"re(\b([A-Z][A-Z0-9_]{2,})=("[^"]*"|'[^']*'|\S*))re", "${1}=<hidden>");
  // 19. A labelled command.
  add(R"((?i)\b(command|cmd|exec(?:uting)?|spawn(?:ing)?|shell)\b([^:]{0,40}?):\s*\S.*$)", "${1}${2}: <command>");
  // 20. A shell's unknown-command message.
  add(R"([\w.@+-]+: command not found($|[^:]))", "<command>: command not found${1}");
  // 21. spawn and a program name.
  add(R"((?i)\b(spawn)\s+\S+)", "${1} <command>");
  // 22. A named repository, project, branch, organisation or owner.
  add(R"re((?i)\b(repo(?:sitory|sitories|s)?|project|workspace|worktree|branch|org(?:anization)?|owner)\b(\s*[:=]\s*|\s+)("[^"]*"|'[^']*'|[^\s,;:()\[\]{}]+))re",
      "", named);
  // 23. A Unix path.
  add(R"re((^|[\s"'(=\[<,:])(?:~|\.{1,2})?/[^\s"'<>()\[\]{},;:]+)re", "${1}<path>");
  // 24. A path with a drive letter.
  add(R"re(\b[A-Za-z]:\\[^\s"'<>]+)re", "<path>");
  // 25. A relative path (also owner/repo pairs and short forms such as i/o).
  add(R"(\b[\w.-]+(?:/[\w.@-]+)+)", "<path>");
  // 26-28. Quoted texts holding white space.
  add(R"re("[^"]*\s[^"]*")re", "\"<text>\"");
  add(R"((^|[^\w])'[^']*\s[^']*'($|[^\w]))", "${1}'<text>'${2}");
  add(R"(`[^`]*\s[^`]*`)", "`<text>`");
  // 29-31. Long quoted texts.
  add(R"re("[^"]{40,}")re", "\"<text>\"");
  add(R"('[^']{40,}')", "'<text>'");
  add(R"(`[^`]{40,}`)", "`<text>`");
  // 32. Long base64 runs: keys, hashes, tokens.
  add(R"([A-Za-z0-9+/_=-]{32,})", "<secret>");
  return rules;
}

const std::vector<Rule>& rules() {
  static const std::vector<Rule> r = build_rules();
  return r;
}

std::string apply_rules(std::string_view line) {
  std::string cur(line);
  for (const auto& rule : rules()) {
    if (rule.fn) {
      cur = replace_all(*rule.re, cur, [&](std::string& out, const Groups& g) { out += rule.fn(g); });
    } else {
      cur = replace_all(*rule.re, cur, [&](std::string& out, const Groups& g) { expand(out, rule.with, g); });
    }
  }
  return cur;
}

std::string flat_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t cp = decode(s, i, w);
    if (is_space(cp)) out += ' ';
    else out.append(s.substr(i, w));
    i += w;
  }
  return out;
}

std::string redact_clean(std::string_view line) {
  std::string a = apply_rules(line);
  std::string b = flat_spaces(a);
  if (b == a) return a;
  std::string c = apply_rules(b);
  if (c == b) return a;
  return c;
}

bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7F; }

// The line as the rules see it: tabs as blanks, invisible and control characters dropped (or,
// with blank_invisible, invisible ones as blanks), invalid bytes as U+FFFD.
std::string plain(std::string_view line, bool blank_invisible) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    size_t w;
    char32_t cp = decode(line, i, w);
    i += w;
    if (cp == '\t') {
      out += ' ';
    } else if (invisible(cp)) {
      if (blank_invisible) out += ' ';
    } else if (!is_control(cp)) {
      str::append_utf8(out, cp);
    }
  }
  return out;
}

}  // namespace

bool invisible_between_text(std::string_view line) {
  bool text = false, pending = false;
  for (size_t i = 0; i < line.size();) {
    size_t w;
    char32_t cp = decode(line, i, w);
    i += w;
    if (cp != '\t' && is_control(cp)) continue;
    if (invisible(cp)) {
      pending = true;
      continue;
    }
    if (is_space(cp)) {
      text = pending = false;
      continue;
    }
    if (text && pending) return true;
    text = true;
    pending = false;
  }
  return false;
}

bool unreadable(std::string_view line) {
  return line.size() > 512 || line.find('\v') != std::string_view::npos || line.find('\f') != std::string_view::npos;
}

namespace {

// Whether the line as plain() gives it holds anything but white space; stops at the first
// such character, so a long unreadable line costs no more than its blank start.
bool has_text(std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    size_t w;
    char32_t cp = decode(line, i, w);
    i += w;
    if (cp == '\t' || invisible(cp) || is_control(cp) || is_space(cp)) continue;
    return true;
  }
  return false;
}

}  // namespace

std::string redact_line(std::string_view line) {
  if (unreadable(line)) return has_text(line) ? std::string("<line>") : std::string();
  bool hidden = invisible_between_text(line);
  std::string p = plain(line, false);
  std::string out = redact_clean(p);
  if (hidden) {
    std::string v = plain(line, true);
    if (redact_clean(v) != v) return "<line>";
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return std::string(cut(out, 160));
}

}  // namespace detail

std::string redact(std::string_view text, size_t max) {
  // Lines are taken from the end as views into the text, so a long text costs only the part
  // the walk reaches. A carriage return before a line feed is no part of its line.

  // Kept lines, last first; the length of their trimmed join is tracked as they are added.
  std::vector<std::string> kept;
  size_t total = 0, lead = 0, trail = 0;
  bool content = false;
  size_t scanned = 0;
  for (size_t pos = text.size(), nl = 0; nl != std::string_view::npos; pos = nl) {
    if (scanned >= 4096) break;
    const void* hit = pos == 0 ? nullptr : memrchr(text.data(), '\n', pos);
    nl = hit ? size_t(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view raw = text.substr(start, pos - start);
    if (pos < text.size() && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string red = detail::redact_line(raw);
    if (!detail::unreadable(raw)) scanned += raw.size();
    size_t before = total;
    total += red.size() + (kept.empty() ? 0 : 1);
    std::string_view tr = detail::trim_space(red);
    if (tr.empty()) {
      if (content) lead += red.size() + 1;
    } else {
      size_t lead_ws = size_t(tr.data() - red.data());
      size_t trail_ws = red.size() - lead_ws - tr.size();
      if (!content) trail = trail_ws + (kept.empty() ? 0 : before + 1);
      lead = lead_ws;
      content = true;
    }
    kept.push_back(std::move(red));
    if (content && total - lead - trail > max) break;
  }
  std::string joined;
  joined.reserve(total);
  for (size_t k = kept.size(); k-- > 0;) {
    joined += kept[k];
    if (k) joined += '\n';
  }
  return detail::keep_end(detail::trim_space(joined), max);
}

}  // namespace tolvo::diag
