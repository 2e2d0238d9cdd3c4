#include "Tolvo_Companion/core/accounts/model.hpp"

#include <algorithm>

#include "Tolvo_Companion/core/accounts/account_words.hpp"
#include "Tolvo_Companion/core/accounts/command.hpp"
#include "Tolvo_Companion/core/accounts/order.hpp"
#include "Tolvo_Companion/core/link/carryover.hpp"
#include "Tolvo_Companion/core/link/local.hpp"
#include "Tolvo_Companion/core/wire/wire.hpp"

namespace tolvo::companion {

using nlohmann::json;

namespace {
constexpr std::string_view kNoAnswer = "The bridge did not answer.";
}  // namespace

Accounts::Accounts(Requests& requests, TerminalRunner terminal, std::string user_home)
    : requests_(requests), terminal_(std::move(terminal)), user_home_(std::move(user_home)) {}

Accounts::~Accounts() {
  if (usage_task_cancelled_) *usage_task_cancelled_ = true;
}

std::string Accounts::accounts_folder() const {
  return AccountHome::bridge_folder(Carryover::env("TOLVO_DIR"), user_home_, data_folder()) + "/accounts";
}

std::string Accounts::route(std::string_view id, std::string_view action) {
  return "/companion/accounts/" + PathPart::escape(id) + "/" + std::string(action);
}

void Accounts::show(const AccountsList& l) {
  s_.list = l.accounts;
  s_.chain = l.chain;
  s_.auto_switch = l.auto_switch;
  s_.found = l.found;
  s_.aws_profiles = l.aws_profiles;
}

void Accounts::set_row_note(const std::string& id, std::optional<std::string> note) {
  if (note)
    s_.row_note[id] = *note;
  else
    s_.row_note.erase(id);
}

// Reads.

Task<void> Accounts::refresh(std::optional<std::int64_t> generation) {
  std::int64_t g = generation ? *generation : plan_.current_generation();
  Task<Call> calling = requests_.call("/companion/accounts", std::nullopt, 8);
  Call sent = co_await calling;
  if (!sent.answer || sent.answer->status != 200) co_return;
  auto body = json::parse(sent.answer->body, nullptr, false);
  auto list = AccountsList::read(body);
  if (!list || !plan_.accepts(g)) co_return;
  show(*list);
  s_.loaded = true;
  std::set<std::string> still;
  for (const auto& id : s_.waiting) {
    auto it = std::find_if(s_.list.begin(), s_.list.end(), [&](const auto& a) { return a.id == id; });
    if (it != s_.list.end() && it->status != "ready") still.insert(id);
  }
  s_.waiting = std::move(still);
  changed();
}

Task<void> Accounts::refresh_all(bool fresh) {
  std::int64_t g = plan_.begin_pair();
  launch_usage(plan_.request_usage(fresh, g));
  s_.usage_busy = plan_.usage_busy();
  changed();
  Task<void> reading = refresh(g);
  co_await reading;
}

void Accounts::read_usage(bool fresh) {
  std::int64_t g = plan_.current_generation();
  launch_usage(plan_.request_usage(fresh, g));
  s_.usage_busy = plan_.usage_busy();
  changed();
}

void Accounts::cancel_reads() {
  plan_.cancel();
  if (usage_task_cancelled_) *usage_task_cancelled_ = true;
  usage_task_cancelled_.reset();
  s_.usage_busy = false;
  changed();
}

void Accounts::launch_usage(const UsageReadStep& step) {
  if (step.what != UsageReadStep::start) return;
  // The handle of the newest read replaces the older one, which is let go, not cancelled.
  usage_task_cancelled_ = std::make_shared<bool>(false);
  scope_.spawn(perform_usage_read(step.fresh, step.run, step.generation, usage_task_cancelled_));
}

Task<void> Accounts::perform_usage_read(bool fresh, std::int64_t run, std::int64_t generation,
                                        std::shared_ptr<bool> cancelled) {
  Task<Call> calling = requests_.call(UsageList::path(fresh), std::nullopt, 60);
  Call sent = co_await calling;
  if (!*cancelled && plan_.accepts(generation)) {
    if (!sent.answer) {
      s_.usage_note = kNoAnswer;
    } else {
      auto body = json::parse(sent.answer->body, nullptr, false);
      auto list = sent.ok() ? UsageList::read(body) : fail("usage: refused");
      if (list) {
        s_.usage = std::move(*list);
        s_.usage_note.clear();
      } else {
        s_.usage_note = sent.message().value_or("The plan meters were not read.");
      }
    }
  }
  launch_usage(plan_.usage_finished(run));
  s_.usage_busy = plan_.usage_busy();
  changed();
}

// Changes.

Task<void> Accounts::save_order(std::vector<std::string> chain, bool auto_switch) {
  s_.chain = chain;
  s_.auto_switch = auto_switch;
  std::int64_t mine = ++order_saves_;
  changed();
  Task<Call> calling = requests_.call("/companion/accounts/chain", FallbackOrder::body(chain, auto_switch), 8);
  Call sent = co_await calling;
  if (order_saves_ != mine) co_return;  // a later save decides
  if (sent.ok()) {
    auto body = json::parse(sent.answer->body, nullptr, false);
    if (auto list = AccountsList::read(body)) {
      show(*list);
      s_.order_note.clear();
      changed();
      co_return;
    }
  }
  s_.order_note = "Not saved. " + sent.message().value_or(std::string(kNoAnswer));
  changed();
  Task<void> reading = refresh();
  co_await reading;
}

Task<std::optional<CompanionAccount>> Accounts::add(json fields, std::string key, json secret) {
  s_.busy = true;
  s_.note.clear();
  changed();
  json body = fields.is_object() ? fields : json::object();
  if (secret.is_object())
    for (const auto& [k, v] : secret.items())
      if (!body.contains(k)) body[k] = v;
  Task<Call> calling = requests_.call("/companion/accounts", body, 30);
  Call sent = co_await calling;
  if (!sent.answer) {
    s_.note = kNoAnswer;
    s_.busy = false;
    changed();
    co_return std::nullopt;
  }
  std::optional<CreatedAccount> created;
  if (sent.ok()) {
    auto parsed = json::parse(sent.answer->body, nullptr, false);
    if (auto c = CreatedAccount::read(parsed)) created = std::move(*c);
  }
  if (!created) {
    s_.note = sent.message().value_or("The account was not added.");
    changed();
    Task<void> reading = refresh();
    co_await reading;
    s_.busy = false;
    changed();
    co_return std::nullopt;
  }
  if (fields.is_object() && fields.value("kind", json()) == "apikey") {
    Task<std::pair<bool, std::optional<std::string>>> keying = send_key(created->account.id, json{{"key", key}});
    auto keyed = co_await keying;
    if (!keyed.first) {
      auto label = fields.find("label");
      std::string name = label != fields.end() && label->is_string() ? label->get<std::string>() : "The account";
      s_.note = name + " was added, but its key was not saved. Choose Add key\u2026 to try again.";
      changed();
    }
  }
  Task<void> reading = refresh();
  co_await reading;
  s_.busy = false;
  changed();
  auto it = std::find_if(s_.list.begin(), s_.list.end(), [&](const auto& a) { return a.id == created->account.id; });
  co_return it != s_.list.end() ? *it : created->account;
}

Task<std::pair<bool, std::optional<std::string>>> Accounts::send_key(std::string id, json fields) {
  Task<Call> calling = requests_.call(route(id, "key"), fields, 30);
  Call sent = co_await calling;
  co_return std::pair{sent.ok(), sent.message()};
}

Task<void> Accounts::replace_key(CompanionAccount account, json fields) {
  s_.busy = true;
  set_row_note(account.id, std::nullopt);
  changed();
  Task<std::pair<bool, std::optional<std::string>>> keying = send_key(account.id, std::move(fields));
  auto keyed = co_await keying;
  if (!keyed.first) set_row_note(account.id, keyed.second.value_or("The key was not saved."));
  changed();
  Task<void> reading = refresh();
  co_await reading;
  s_.busy = false;
  changed();
}

Task<BedrockListing> Accounts::bedrock_models(json fields) {
  Task<Call> calling = requests_.call("/companion/bedrock/models", std::move(fields), 45);
  Call sent = co_await calling;
  BedrockListing out;
  if (!sent.answer) {
    out.note = std::string(kNoAnswer);
    co_return out;
  }
  auto parsed = json::parse(sent.answer->body, nullptr, false);
  auto models = sent.ok() ? BedrockModels::read(parsed) : fail("bedrock: refused");
  if (!models) {
    out.note = sent.message().value_or("Amazon Bedrock's models could not be read.");
    co_return out;
  }
  out.models = std::move(models->models);
  if (out.models.empty()) out.note = "Amazon Bedrock lists no Claude model for this region.";
  co_return out;
}

Task<std::optional<std::string>> Accounts::save_bedrock(CompanionAccount account, json fields) {
  s_.busy = true;
  set_row_note(account.id, std::nullopt);
  changed();
  Task<Call> calling = requests_.call(route(account.id, "bedrock"), std::move(fields), 8);
  Call sent = co_await calling;
  std::optional<std::string> failure;
  if (!sent.answer) {
    failure = std::string(kNoAnswer);
  } else if (sent.ok()) {
    Task<void> reading = refresh();
    co_await reading;
  } else {
    failure = sent.message().value_or("Those settings were not saved.");
  }
  s_.busy = false;
  changed();
  co_return failure;
}

Task<bool> Accounts::rename(CompanionAccount account, std::string label) {
  auto clean = AccountLabel::clean(label);
  if (!clean) {
    set_row_note(account.id, "A label is 1 to " + std::to_string(AccountLabel::kMost) + " characters.");
    changed();
    co_return false;
  }
  s_.busy = true;
  set_row_note(account.id, std::nullopt);
  changed();
  Task<Call> calling = requests_.call(route(account.id, "label"), json{{"label", *clean}}, 8);
  Call sent = co_await calling;
  bool ok = sent.ok();
  if (ok) {
    Task<void> reading = refresh();
    co_await reading;
  } else {
    set_row_note(account.id, sent.answer ? sent.message().value_or("That label was not saved.") : std::string(kNoAnswer));
  }
  s_.busy = false;
  changed();
  co_return ok;
}

Task<void> Accounts::remove(CompanionAccount account) {
  s_.busy = true;
  s_.note.clear();
  changed();
  Task<Call> calling = requests_.call(route(account.id, "remove"), json{{"anyway", account.threads > 0}}, 30);
  Call sent = co_await calling;
  if (!sent.answer) {
    s_.note = "That account was not removed.";
  } else if (!sent.ok()) {
    s_.note = sent.message().value_or("That account was not removed.");
    if (sent.answer->status == 409) s_.note += " Remove it again to go ahead.";
  }
  s_.waiting.erase(account.id);
  s_.row_note.erase(account.id);
  changed();
  Task<void> reading = refresh();
  co_await reading;
  s_.busy = false;
  changed();
}

// Sign-in.

Task<std::optional<std::string>> Accounts::run_terminal(std::string line) {
  if (!terminal_) co_return std::string(SignInWords::kNoTerminal);
  Off<std::optional<std::string>> off{executor(), terminal_group_, [run = terminal_, line] { return run(line); }};
  std::optional<std::string> failure = co_await off;
  co_return failure;
}

Task<void> Accounts::sign_in(CompanionAccount account) {
  s_.busy = true;
  set_row_note(account.id, std::nullopt);
  changed();
  Task<Call> calling = requests_.call(route(account.id, "login"), json::object(), 15);
  Call sent = co_await calling;
  std::optional<std::string> note;
  if (!sent.answer) {
    note = std::string(kNoAnswer);
  } else if (!sent.ok()) {
    note = sent.message().value_or(std::string(SignInWords::kNoCommand));
  } else {
    auto it = std::find_if(s_.list.begin(), s_.list.end(), [&](const auto& a) { return a.id == account.id; });
    const CompanionAccount current = it != s_.list.end() ? *it : account;
    auto parsed = json::parse(sent.answer->body, nullptr, false);
    auto command = LoginCommand::read(parsed);
    std::optional<std::string> line;
    if (command && command->fits(current)) line = ShellCommand::line(command->argv, command->env);
    if (!line) {
      note = std::string(SignInWords::kUnsafe);
    } else {
      Task<std::optional<std::string>> running = run_terminal(*line);
      note = co_await running;
      if (!note) s_.waiting.insert(account.id);
    }
  }
  if (note) set_row_note(account.id, note);
  s_.busy = false;
  changed();
}

// Portable token.

Task<std::optional<PortableToken::Answer>> Accounts::portable(std::string id, bool start) {
  std::optional<json> body;
  if (start) body = json::object();
  Task<Call> calling = requests_.call(route(id, "portable"), body, start ? 15 : 8);
  Call sent = co_await calling;
  if (!sent.answer) {
    set_row_note(id, std::string(kNoAnswer));
    changed();
    co_return std::nullopt;
  }
  if (sent.ok()) {
    auto parsed = json::parse(sent.answer->body, nullptr, false);
    if (auto a = PortableToken::Answer::read(parsed)) co_return *a;
  }
  set_row_note(id, sent.message().value_or("The bridge did not make a token."));
  changed();
  co_return std::nullopt;
}

Task<void> Accounts::make_token(CompanionAccount account) {
  const std::string id = account.id;
  if (s_.making.contains(id)) co_return;
  set_row_note(id, std::nullopt);
  changed();
  Task<std::optional<PortableToken::Answer>> starting = portable(id, true);
  std::optional<PortableToken::Answer> answer = co_await starting;
  if (!answer) co_return;
  s_.making.insert(id);
  changed();
  const auto deadline = executor().now() + kTokenLimit;
  while (answer->is_waiting() && executor().now() < deadline) {
    co_await sleep_for(executor(), kTokenPoll);
    Task<std::optional<PortableToken::Answer>> reading = portable(id, false);
    answer = co_await reading;
    if (!answer) {
      s_.making.erase(id);
      changed();
      co_return;
    }
  }
  if (auto failed = answer->failed())
    set_row_note(id, *failed);
  else if (!answer->is_ready())
    set_row_note(id, std::string("No token was made. Try again."));
  changed();
  Task<void> refreshing = refresh();
  co_await refreshing;
  s_.making.erase(id);
  changed();
}

}  // namespace tolvo::companion
