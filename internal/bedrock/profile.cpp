// Turning an AWS profile of this computer's user into credentials, and the provider origins.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/bedrock/bedrock.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/time.hpp"
#include "lib/json/json.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::bedrock {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t kFileMax = 1 << 20;
constexpr size_t kProcessMax = 65536;
constexpr auto kProcessWait = 30s;

Error no_creds(const std::string& name) {
  return make_error({0, "The AWS profile " + str::quote(name) + " did not give credentials. Check it with the AWS CLI on this Mac.", false});
}

std::optional<fs::path> default_look_aws() {
  if (auto p = proc::look_path("aws")) return p;
  for (const char* place : {"/opt/homebrew/bin/aws", "/usr/local/bin/aws"}) {
    std::error_code ec;
    if (fs::is_regular_file(place, ec)) return fs::path(place);
  }
  return std::nullopt;
}

// Runs a credential command and reads its process-credentials answer.
Result<Creds> from_process(const Context& ctx, std::vector<std::string> argv, const std::string& name,
                           const ProfileOptions& opt) {
  auto limited = ctx.with_timeout(kProcessWait);
  std::vector<std::string> drop(opt.secrets);
  auto env = without_aws(opt.env);
  std::erase_if(env, [&](const std::string& e) {
    auto n = e.substr(0, e.find('='));
    return std::find(drop.begin(), drop.end(), n) != drop.end();
  });
  proc::Spec spec{.argv = std::move(argv), .env = std::move(env), .inherit_env = false,
                  .in = proc::Stdio::Null, .out = proc::Stdio::Pipe, .err = proc::Stdio::Null, .own_group = true};
  auto child = proc::Child::start(spec);
  if (!child) return fail(no_creds(name));
  // Read to the end, keeping the first kProcessMax bytes and dropping the rest, until the
  // command closes its output or the time is up.
  std::string out;
  int fd = child->stdout_fd();
  bool timed_out = false;
  for (;;) {
    if (limited.done()) {
      timed_out = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    char buf[8192];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < kProcessMax) out.append(buf, std::min<size_t>(n, kProcessMax - out.size()));
  }
  if (timed_out) {
    std::ignore = child->terminate(1s);
    return fail(no_creds(name));
  }
  auto exit = child->wait(limited, 1s);
  if (!exit || !exit->ok() || limited.done()) return fail(no_creds(name));
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_object()) return fail(no_creds(name));
  auto text = [&](const char* k) { return json::string_or_empty(j, k); };
  auto v = j.find("Version");
  if (v == j.end() || !v->is_number() || v->get<double>() != 1) return fail(no_creds(name));
  Creds c{text("AccessKeyId"), text("SecretAccessKey"), text("SessionToken"), ""};
  if (c.access_key_id.empty() || c.secret_access_key.empty()) return fail(no_creds(name));
  if (auto exp = text("Expiration"); !exp.empty()) {
    auto at = timefmt::parse_rfc3339(exp);
    if (at && *at < std::chrono::system_clock::now()) {
      return fail(make_error({0, "The AWS profile " + str::quote(name) + " gave credentials that have expired. Sign in to it again on this Mac.", false}));
    }
  }
  return c;
}

}  // namespace

std::vector<std::string> without_aws(const std::vector<std::string>& env) {
  static const std::set<std::string, std::less<>> names{
      "AWS_PROFILE",       "AWS_DEFAULT_PROFILE",       "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
      "AWS_SESSION_TOKEN", "AWS_BEARER_TOKEN_BEDROCK", "AWS_CONFIG_FILE",   "AWS_SHARED_CREDENTIALS_FILE"};
  std::vector<std::string> out;
  for (const auto& e : env) {
    if (!names.contains(std::string_view(e).substr(0, e.find('=')))) out.push_back(e);
  }
  return out;
}

std::map<std::string, std::string> section(const fs::path& file, std::string_view want) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return out;
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return out;
  std::string data;
  char buf[16384];
  while (data.size() < kFileMax) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kFileMax - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, n);
  }
  ::close(fd);
  bool in = false;
  for (auto line : str::split(data, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto t = str::trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      std::string name;
      for (auto w : str::split(str::trim(t.substr(1, t.size() - 2)), ' ')) {
        auto tw = str::trim(w);
        if (tw.empty()) continue;
        if (!name.empty()) name += ' ';
        name += tw;
      }
      in = name == want;
      continue;
    }
    if (!in || line[0] == ' ' || line[0] == '\t') continue;
    auto eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = str::lower(str::trim(t.substr(0, eq)));
    out.emplace(key, std::string(str::trim(t.substr(eq + 1))));
  }
  return out;
}

Result<Creds> profile_creds(const Context& ctx, const fs::path& home, const std::string& name,
                            const ProfileOptions& opt) {
  static const RE2 shape("^[A-Za-z0-9][A-Za-z0-9._+=,@-]{0,63}$");
  if (!RE2::FullMatch(name, shape)) {
    return fail(make_error({0, "That account's AWS profile name is not one the AWS tools take.", false}));
  }
  auto creds = section(home / ".aws" / "credentials", name);
  auto config = section(home / ".aws" / "config", name == "default" ? "default" : "profile " + name);
  auto value = [&](const std::string& key) {
    if (auto it = creds.find(key); it != creds.end() && !it->second.empty()) return it->second;
    if (auto it = config.find(key); it != config.end()) return it->second;
    return std::string();
  };
  bool tool = false;
  for (const char* k : {"role_arn", "sso_session", "sso_start_url", "web_identity_token_file", "credential_source",
                        "login_session"}) {
    tool = tool || !value(k).empty();
  }
  if (!tool) {
    if (!value("aws_access_key_id").empty() && !value("aws_secret_access_key").empty()) {
      return Creds{value("aws_access_key_id"), value("aws_secret_access_key"), value("aws_session_token"), ""};
    }
    if (auto cmd = value("credential_process"); !cmd.empty()) return from_process(ctx, {"/bin/sh", "-c", cmd}, name, opt);
  }
  auto aws = opt.look_aws ? opt.look_aws() : default_look_aws();
  if (!aws) {
    return fail(make_error({0, "To list models, the AWS profile " + str::quote(name) +
                                   " needs the AWS CLI on this Mac, or give the account access keys or a Bedrock API key. "
                                   "Threads on it still run on Claude Code's default model.",
                            false}));
  }
  return from_process(ctx, {aws->string(), "configure", "export-credentials", "--profile", name, "--format", "process"},
                      name, opt);
}

Result<std::string> origin_setting(std::string_view name, std::string_view value) {
  std::string v(str::trim(value));
  while (!v.empty() && v.back() == '/') v.pop_back();
  if (v.empty()) return std::string();
  auto bad = [&] {
    return failf("bedrock: {} must be an https:// origin, or http:// to a loopback address", name);
  };
  std::string_view rest;
  bool https = v.starts_with("https://");
  if (https) {
    rest = std::string_view(v).substr(8);
  } else if (v.starts_with("http://")) {
    rest = std::string_view(v).substr(7);
  } else {
    return bad();
  }
  if (rest.empty() || rest.find_first_of("/?#@") != std::string_view::npos) return bad();
  if (!https) {
    std::string host(rest);
    if (host.starts_with("[")) {
      host = host.substr(1, host.find(']') == std::string::npos ? 0 : host.find(']') - 1);
    } else if (auto c = host.rfind(':'); c != std::string::npos) {
      host.erase(c);
    }
    bool loop = host == "localhost" || host == "::1" || host.starts_with("127.");
    if (!loop) return bad();
  }
  return v;
}

Client client_for(const std::string& bedrock_origin, const std::string& cloudwatch_origin) {
  Client c;
  if (!bedrock_origin.empty()) c.endpoint = [o = bedrock_origin](const std::string&) { return o; };
  if (!cloudwatch_origin.empty()) c.monitoring = [o = cloudwatch_origin](const std::string&) { return o; };
  return c;
}

}  // namespace tolvo::bedrock
