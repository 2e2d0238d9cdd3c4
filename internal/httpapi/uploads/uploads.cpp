#include "internal/httpapi/uploads/uploads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"

namespace tolvo::httpapi {

namespace {

const Refusal kNotSaved{500, "files", "The file could not be saved."};

// The body within the upload limit; a longer one carries transfer::kTooLarge.
Result<std::string> upload_body(net::Request& r) {
  auto body = read_capped(r, transfer::kUploadBody);
  if (!body && body.error().is(net::ErrBodyTooLarge)) return fail(refused("uploads: body too large", transfer::kTooLarge));
  return body;
}

bool write_out(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void write_folder_err(net::ResponseWriter& w, const net::Request& r, const Error& err) {
  write_refusal(w, r, folders::refusal_of(err));
}

void put_upload(net::ResponseWriter& w, net::Request& r, const pair::Identity& who, std::string_view kind,
                const UploadSaver& saver) {
  auto slot = saver.slots ? saver.slots->take() : std::nullopt;
  if (!slot) return write_refusal(w, r, transfer::kBusy);

  auto body = upload_body(r);
  auto up = body ? transfer::read_upload(*body) : Result<transfer::Upload>(fail(body.error()));
  body = std::string();
  if (!up) {
    const Refusal* no = refusal_in(up.error());
    return write_refusal(w, r, no ? *no : transfer::kBadUpload);
  }

  auto dir = folders::open_upload_dir(saver.places, up->dir);
  if (!dir) return write_folder_err(w, r, dir.error());
  auto made = transfer::create_free(dir->dir.fd(), up->name);
  if (!made) return write_folder_err(w, r, made.error());

  bool saved = write_out(made->file.fd(), up->data);
  if (saved) transfer::quarantine(made->file.fd());
  int fd = made->file.release();
  saved = ::close(fd) == 0 && saved;
  if (!saved) {
    ::unlinkat(dir->dir.fd(), made->name.c_str(), 0);
    return write_refusal(w, r, kNotSaved);
  }

  auto log = saver.log ? saver.log : log::default_logger();
  log->info(kind, {{"upload", made->name}, {"bytes", static_cast<unsigned long>(up->data.size())}, {"device", who.name}});
  write_json(w, 200, nlohmann::ordered_json{{"ok", true}, {"path", dir->path + "/" + made->name}, {"dir", dir->path}});
}

}  // namespace tolvo::httpapi
