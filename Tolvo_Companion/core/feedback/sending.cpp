#include "Tolvo_Companion/core/feedback/sending.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "Tolvo_Companion/core/crash/consent.hpp"
#include "Tolvo_Companion/core/link/local.hpp"
#include "lib/base/strings.hpp"
#include "lib/files/files.hpp"
#include "lib/json/read.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::companion::feedback {

namespace fs = std::filesystem;

Outcome outcome(int status, std::string_view body) {
  if (status >= 200 && status <= 299) return {Outcome::Kind::sent, ""};
  std::string code, message;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) {
    if (auto e = j.find("error"); e != j.end() && e->is_string()) code = e->get<std::string>();
    message = std::string(str::trim(LocalRequest::message(body).value_or("")));
  }
  if (status == 401) return {Outcome::Kind::refused, kNotPaired};
  if (status == 503 && (code == "feedback_off" || code == "no_relay")) return {Outcome::Kind::off, ""};
  return {Outcome::Kind::refused, message.empty() ? std::string(kNotSent) : message};
}

Task<Outcome> send(Requests& requests, const Defaults& defaults, std::string domain, std::string version,
                   nlohmann::json body) {
  if (!Consent::load(defaults, domain, version).allows()) co_return Outcome{Outcome::Kind::refused, kSharingOff};
  auto t = requests.send(LocalRequest::make(kPath, body, 120));
  Answer a = co_await t;
  if (!a) co_return Outcome{Outcome::Kind::refused, kUnreachable};
  co_return outcome(a->status, a->body);
}

std::string diagnostics_from(const std::optional<std::string>& hosts_answer, std::string_view app,
                             std::string_view system, std::string_view model) {
  std::string bridge;
  std::vector<std::optional<std::string>> computers;
  auto j = hosts_answer ? nlohmann::json::parse(*hosts_answer, nullptr, false) : nlohmann::json();
  if (j.is_object()) {
    if (auto b = j.find("bridge"); b != j.end() && b->is_string()) bridge = b->get<std::string>();
    if (auto h = j.find("hosts"); h != j.end() && h->is_array())
      for (const auto& e : *h) computers.push_back(tolvo::json::loose<std::string>(e, "version"));
  }
  return diagnostics(app, bridge, system, model, computers);
}

Task<std::string> read_diagnostics(Requests& requests, std::string app, std::string system, std::string model) {
  auto t = requests.send(LocalRequest::make("/companion/hosts", std::nullopt, 8));
  Answer a = co_await t;
  std::optional<std::string> body;
  if (LocalRequest::ok(a)) body = a->body;
  co_return diagnostics_from(body, app, system, model);
}

bool can_mail(std::string_view address) { return !address.empty() && proc::look_path("xdg-email").has_value(); }

bool mail(std::string_view address, std::string_view subject, std::string_view text,
          const std::vector<FeedbackImage>& images, const fs::path& tmp) {
  std::vector<std::string> argv{"xdg-email", "--subject", std::string(subject), "--body", std::string(text)};
  // A folder only this user can enter, with a name no one can guess beforehand.
  std::string pattern = (tmp / "tolvo-feedback-XXXXXX").string();
  if (::mkdtemp(pattern.data())) {
    for (size_t i = 0; i < images.size(); ++i) {
      fs::path f = fs::path(pattern) / ("screenshot-" + std::to_string(i + 1) + ".jpg");
      if (!files::write_atomic(f, images[i].data, fs::perms(0600))) continue;
      argv.push_back("--attach");
      argv.push_back(f.string());
    }
  }
  argv.push_back(std::string(address));
  auto ran = proc::run(Context::background().with_timeout(std::chrono::seconds(30)),
                       proc::Spec{.argv = std::move(argv), .out = proc::Stdio::Null, .err = proc::Stdio::Null});
  return ran && ran->exit.ok();
}

void remove_mail_folders(const fs::path& tmp) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tmp, ec)) {
    auto name = e.path().filename().string();
    struct stat st{};
    if (!name.starts_with("tolvo-feedback-") || ::lstat(e.path().c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    fs::remove_all(e.path(), ec);
  }
}

std::string clipboard_text(std::string_view subject, std::string_view text) {
  return std::string(subject) + "\n\n" + std::string(text);
}

}  // namespace tolvo::companion::feedback
