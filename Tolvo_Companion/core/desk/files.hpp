#pragma once
// The files-access card's records and model: for which signed copy of the companion the three
// folder questions were last put, the bridge's per-folder answer, and the rows, button and note
// made of them.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/link/requests.hpp"
#include "Tolvo_Companion/core/system/system.hpp"
#include "lib/base/tasks.hpp"

namespace tolvo::companion {

// One protected folder as the bridge or the companion's own read reports it.
struct FolderAccess {
  std::string name, path, state;
  bool operator==(const FolderAccess&) const = default;
  // Every key a string, or nothing.
  static std::optional<FolderAccess> read(const nlohmann::json& j);
};

// The signed identity the questions were last put for.
struct FilesAsked {
  std::string team, bundle;
  bool operator==(const FilesAsked&) const = default;
  std::string encode() const;
  // Both keys required strings, or nothing.
  static std::optional<FilesAsked> decode(std::string_view bytes);
};

namespace FilesAccess {
enum class Stage { not_asked, asked, ask_again };

struct Row {
  std::string name, state;
  bool allowed = false;
  bool operator==(const Row&) const = default;
};

inline constexpr std::string_view path = "/companion/folders";
inline constexpr std::string_view defaults_key = "files.asked";
inline constexpr std::string_view folders[] = {"Downloads", "Desktop", "Documents"};
// System Settings panes the card leads to. Nothing handles them on this system, so the opener
// opens nothing.
inline constexpr std::string_view files_and_folders =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders";
inline constexpr std::string_view full_disk = "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
inline constexpr std::string_view why =
    "Your iPhone sends files to this Mac's folders and fetches its newest ones. macOS asks before Tolvo Companion "
    "opens Downloads, Desktop and Documents. Allow them here, once, so a question never stops an upload.";
inline constexpr std::string_view full_disk_why =
    "Optional. Full Disk Access lets the agents Tolvo starts read every file on this Mac, mail and messages among "
    "them, not just these folders. Turn it on only if you want that.";
inline constexpr std::string_view allowed_line =
    "macOS lets Tolvo Companion open these folders, so files from your iPhone go in without a question.";
inline constexpr std::string_view ask_again_line =
    "This copy of Tolvo Companion is signed differently from the one you allowed, so macOS asks once more for each "
    "folder. Ask again while you are at the Mac.";
inline constexpr std::string_view refused_help =
    "macOS remembers a folder you did not allow and does not ask again. Turn Tolvo Companion on for it in System "
    "Settings, Privacy & Security, Files and Folders.";
inline constexpr std::string_view full_disk_warning =
    "With Full Disk Access, the agents Tolvo starts could read every file on this Mac. Turn on Tolvo Companion in the "
    "list only if you want that.";
inline constexpr std::string_view asking = "macOS asks about each folder in turn. Choose Allow for each.";
// The card's tooltips.
inline constexpr std::string_view settings_help =
    "Opens System Settings at Files and Folders. Turn on each folder under Tolvo Companion.";
inline constexpr std::string_view ask_help =
    "macOS asks about Downloads, Desktop and Documents in turn. Choose Allow for each.";

// An absent team or bundle counts as the empty string.
Stage stage(const std::optional<FilesAsked>& asked, const std::optional<std::string>& team,
            const std::optional<std::string>& bundle);
// The "folders" of an answer, bad entries skipped; an empty list when the key is missing or
// null; nothing when the bytes are not such an object.
std::optional<std::vector<FolderAccess>> list(std::string_view body);
// Exactly three rows, in folder order.
std::vector<Row> rows(Stage stage, const std::optional<std::vector<FolderAccess>>& answer);
std::optional<std::string_view> button(Stage stage, const std::vector<Row>& rows);
std::string_view note(Stage stage, const std::vector<Row>& rows);
// Reads each folder under home in turn; touch gives its state word.
using Touch = std::function<std::string(const std::string& path)>;
std::vector<FolderAccess> touched(const Touch& touch, std::string_view home);
}  // namespace FilesAccess

// Which copy of the companion runs: its signing team (none for an unsigned copy) and bundle.
struct FilesIdentity {
  std::optional<std::string> team;
  std::optional<std::string> bundle;
};

// The card's model. Lives on the executor's thread; the own reads run on a thread of its own.
class FilesAccessModel {
 public:
  FilesAccessModel(Requests& requests, Defaults& defaults, std::string domain, FilesIdentity identity,
                   std::string home);
  FilesAccessModel(const FilesAccessModel&) = delete;
  FilesAccessModel& operator=(const FilesAccessModel&) = delete;
  ~FilesAccessModel();

  FilesAccess::Stage stage() const { return stage_; }
  const std::optional<std::vector<FolderAccess>>& answer() const { return answer_; }
  bool busy() const { return busy_; }
  const std::string& note() const { return note_; }
  std::vector<FilesAccess::Row> rows() const { return FilesAccess::rows(stage_, answer_); }
  // Called after any field changed.
  void on_change(std::function<void()> fn) { changed_ = std::move(fn); }

  Task<void> load();
  Task<void> ask();

  // How the own reads read a folder (tests put another user's read here).
  FilesAccess::Touch touch;
  static constexpr int kLoadSeconds = 8;
  // The bridge answers after the owner answered every question.
  static constexpr int kAskSeconds = 300;

 private:
  Task<std::optional<std::vector<FolderAccess>>> check(int seconds);
  void changed() {
    if (changed_) changed_();
  }
  Requests& requests_;
  Defaults& defaults_;
  std::string domain_;
  FilesIdentity identity_;
  std::string home_;
  FilesAccess::Stage stage_ = FilesAccess::Stage::not_asked;
  std::optional<std::vector<FolderAccess>> answer_;
  bool busy_ = false;
  std::string note_;
  std::function<void()> changed_;
  // The tasks run in the bridge's scope, which outlives the card: they end once this is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  TaskGroup reads_;  // last: its thread ends before the fields it reports to
};

}  // namespace tolvo::companion
