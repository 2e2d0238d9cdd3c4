#include "Tolvo_Companion/core/desk/folders.hpp"

#include "Tolvo_Companion/core/text/words.hpp"

#include "Tolvo_Companion/core/link/local.hpp"
#include "lib/json/read.hpp"

namespace tolvo::companion {

namespace ThreadFolders {

nlohmann::json add(std::string_view folder_path) { return {{"path", std::string(folder_path)}}; }
nlohmann::json remove(std::string_view id) { return {{"id", std::string(id)}}; }

std::optional<std::vector<ThreadFolder>> list(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  std::vector<ThreadFolder> out;
  auto it = j.find("projects");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& e : *it) {
    if (!e.is_object()) return std::nullopt;
    auto id = e.find("id"), path = e.find("path");
    if (id == e.end() || !id->is_string() || path == e.end() || !path->is_string()) return std::nullopt;
    ThreadFolder f{id->get<std::string>(), tolvo::json::string_or_empty(e, "name"), path->get<std::string>()};
    if (f.id.empty() || f.path.empty()) return std::nullopt;
    out.push_back(std::move(f));
  }
  return out;
}

std::string title(const ThreadFolder& f) {
  if (!f.name.empty()) return f.name;
  std::string_view p = f.path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return last.empty() ? f.path : std::string(last);
}

std::string tilde(std::string_view path, std::string_view home) { return home_tilde(path, home); }

std::string removal(const ThreadFolder& f, std::string_view home) {
  return "Your iPhone stops offering " + tilde(f.path, home) +
         " for new direct threads. The folder and its files stay, and so do the threads already in it.";
}

}  // namespace ThreadFolders

Task<void> Folders::refresh() {
  auto sent = requests_.send(LocalRequest::make(ThreadFolders::path, std::nullopt, 8));
  Answer a = co_await sent;
  if (!a) co_return;
  if (a->status == 200) {
    auto got = ThreadFolders::list(a->body);
    if (!got) co_return;
    list_ = std::move(*got);
    loaded_ = true;
    changed();
  } else if (a->status == 503) {
    loaded_ = true;
    note_ = LocalRequest::message(a->body).value_or(kNoThreads);
    changed();
  }
}

Task<void> Folders::send(std::string_view path, nlohmann::json body, std::string failed) {
  busy_ = true;
  note_.clear();
  changed();
  auto sent = requests_.send(LocalRequest::make(path, body, 8));
  Answer a = co_await sent;
  if (!a)
    note_ = failed;
  else if (!LocalRequest::ok(a))
    note_ = LocalRequest::message(a->body).value_or(failed);
  auto r = refresh();
  co_await r;
  busy_ = false;
  changed();
}

Task<void> Folders::add(std::string folder_path) {
  auto t = send(ThreadFolders::path, ThreadFolders::add(folder_path), kNotAdded);
  co_await t;
}

Task<void> Folders::remove(ThreadFolder f) {
  auto t = send(ThreadFolders::remove_path, ThreadFolders::remove(f.id), kNotRemoved);
  co_await t;
}

}  // namespace tolvo::companion
