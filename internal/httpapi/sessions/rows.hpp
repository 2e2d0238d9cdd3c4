#pragma once
// Desktop-app session and project rows: the flat JSON objects phones see, made from the daemon's
// objects without ever turning them into fixed records, and the small pure helpers the
// desktop-app routes share (branch names, file names, artifacts).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvo::httpapi {

// Project id to project name; shared read-only once made.
using Names = std::shared_ptr<const std::map<std::string, std::string>>;

// The string under key in an object; "" when m is no object, the key is missing or holds
// another type.
std::string str(const nlohmann::json& m, std::string_view key);
// s without the blocks agents and the desktop app inject into names and goals, trimmed.
std::string plain_text(std::string_view s);
// The first n code points of s (a byte that is not UTF-8 counts as one).
std::string cut_chars(std::string_view s, size_t n);
size_t char_count(std::string_view s);

// The session row of a daemon session object; null when m is no object.
nlohmann::json project_session(const nlohmann::json& m, const Names& names);
// The project row of one object of a "projects:list" reply.
nlohmann::json project_project(const nlohmann::json& m);
// The branch and the goal a create reply names.
std::string worktree_branch(const nlohmann::json& frame);
std::string session_goal(const nlohmann::json& frame);
// "session/mobile-" and 8 lower-case hex digits from the secure random source.
std::string mobile_branch();
// "tolvo-" and the current time in nanoseconds.
std::string request_id();
// The session waits for its stack parent to end.
bool waiting_on_parent(const nlohmann::json& m);
// A name that may be passed on as a git branch or ref.
bool safe_ref(std::string_view ref);
// A phone's file name reduced to its last part; none when it is not usable.
std::optional<std::string> clean_file_name(std::string_view raw);
// Whether a file in a thread's folder is a deliverable the user would open.
bool artifact_path(std::string_view path);
// Lexically cleaned absolute folder path (no disk access).
std::string clean_path(std::string_view p);

}  // namespace tolvo::httpapi
