#pragma once
// Saving one file a phone sends into a folder of this computer, and the answer of a refused
// folder. Shared by the upload route and the screen's desktop upload, which each pass their
// own gate first; no route group of its own.
#include <memory>
#include <string_view>

#include "internal/folders/folders.hpp"
#include "internal/pair/pair.hpp"
#include "internal/transfer/transfer.hpp"
#include "lib/base/error.hpp"
#include "lib/log/log.hpp"
#include "lib/net/http.hpp"

namespace tolvo::httpapi {

// The refusal folders::refusal_of finds for err, as an error answer.
void write_folder_err(net::ResponseWriter& w, const net::Request& r, const Error& err);

// What saving a file needs.
struct UploadSaver {
  std::shared_ptr<transfer::Slots> slots;  // the bridge's one pair of transfer slots
  folders::Places places;                  // home as the system reports it, links resolved
  std::shared_ptr<log::Logger> log{};      // unset: the process's logger
};

// Takes a transfer slot (429 when none is free), reads the upload body, creates the file
// under the first free name in the folder "dir" names (Downloads when blank), writes it
// whole, marks it as come from elsewhere and answers {"ok", "path", "dir"}. who's name and
// kind ("upload", "screen") go into the log line. A file is complete or removed.
void put_upload(net::ResponseWriter& w, net::Request& r, const pair::Identity& who, std::string_view kind,
                const UploadSaver& saver);

}  // namespace tolvo::httpapi
