#include "Tolvo_Companion/core/remotes/model.hpp"

#include "Tolvo_Companion/core/link/local.hpp"

namespace tolvo::companion {

namespace {

constexpr std::string_view kNoAnswer = "The bridge did not answer.";

std::string path(std::string_view tail) { return std::string(Remotes::kPath) + std::string(tail); }

nlohmann::json parsed(const std::string& body) { return nlohmann::json::parse(body, nullptr, false); }

}  // namespace

Remotes::Remotes(Requests& requests) : requests_(requests) {}

void Remotes::set_note(std::string note) {
  if (s_.note == note) return;
  s_.note = std::move(note);
  changed();
}

void Remotes::clear_found() {
  if (!s_.found) return;
  s_.found.reset();
  changed();
}

Task<void> Remotes::refresh() {
  auto sent = requests_.send(LocalRequest::make(kPath, std::nullopt, kListWait));
  Answer a = co_await sent;
  if (!a || a->status != 200) co_return;
  auto j = parsed(a->body);
  if (!j.is_object() || !j.contains("remotes")) co_return;
  auto list = CompanionRemote::read_list(j["remotes"]);
  if (!list || *list == s_.list) co_return;
  s_.list = std::move(*list);
  changed();
}

Task<void> Remotes::test(RemoteForm form) {
  s_.busy = true;
  s_.note.clear();
  s_.found.reset();
  changed();
  auto sent = requests_.send(LocalRequest::make(path("/test"), form.body(), kTestWait));
  Answer a = co_await sent;
  if (!a) {
    s_.note = kNoAnswer;
  } else if (a->status != 200) {
    // The bridge did answer: its own sentence says why (a refused key's plain 404 has none).
    s_.note = LocalRequest::message(a->body).value_or(std::string(kNoAnswer));
  } else if (auto found = RemoteFound::read(parsed(a->body)); !found) {
    s_.note = kNoAnswer;
  } else {
    s_.found = *found;
    if (!found->ok) s_.note = found->message.value_or("It could not be reached.");
  }
  s_.busy = false;
  changed();
}

Task<bool> Remotes::add(RemoteForm form) {
  s_.busy = true;
  s_.note.clear();
  changed();
  auto sent = requests_.send(LocalRequest::make(path("/add"), form.body(), kChangeWait));
  Answer a = co_await sent;
  if (!a) {
    s_.note = kNoAnswer;
    s_.busy = false;
    changed();
    co_return false;
  }
  if (a->status == 200) {
    auto again = refresh();
    co_await again;
    s_.busy = false;
    changed();
    co_return true;
  }
  s_.note = LocalRequest::message(a->body).value_or("It was not added.");
  s_.busy = false;
  changed();
  co_return false;
}

Task<void> Remotes::remove(CompanionRemote remote) {
  s_.busy = true;
  changed();
  // A removal is not judged: the list read next shows what the bridge kept.
  auto sent = requests_.send(LocalRequest::make(path("/remove"), nlohmann::json{{"id", remote.id}}, kChangeWait));
  Answer a = co_await sent;
  (void)a;
  auto again = refresh();
  co_await again;
  s_.busy = false;
  changed();
}

}  // namespace tolvo::companion
