// Attachments: a photo or text file a phone posts ahead of a message, stored with the desktop
// app and named by a short-lived clip id for one session.
#include <algorithm>

#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/reply.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/httpapi/threads/threads.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::httpapi {

using nlohmann::json;

namespace {

constexpr size_t kAttachBody = 491520;
constexpr size_t kFileMax = 358400;
constexpr size_t kClipsWaiting = 40;
constexpr auto kClipLife = std::chrono::minutes(10);

bool accepted_type(std::string& mime) {
  mime = str::lower(str::trim(mime));
  if (mime == "image/jpg") mime = "image/jpeg";
  static const char* kTypes[] = {"image/jpeg", "image/png", "image/gif", "image/heic", "image/webp", "text/plain"};
  return std::any_of(std::begin(kTypes), std::end(kTypes), [&](const char* t) { return mime == t; });
}

}  // namespace

Result<Reply> Sessions::attach(net::Request& r) {
  const std::string id = r.path_value("id");
  if (!valid_id(id)) return reject(400, "bad_request", "bad session id");
  json body = read_object(r, {.max = kAttachBody}).value_or(json());
  if (!body.is_object()) return reject(400, "bad_request", "That file could not be read.");
  auto text = [&](const char* k) { return str(body, k); };
  auto name = clean_file_name(text("filename"));
  if (!name) return reject(400, "bad_request", "That file name is not usable.");
  std::string mime = text("mimeType");
  if (!accepted_type(mime)) return reject(400, "bad_request", "Use a photo or a text file.");
  const std::string given = text("data");
  std::string data;
  for (char c : str::trim(given)) {
    if (c != '\n' && c != '\r') data += c;
  }
  auto bytes = crypto::base64_decode(data);
  if (!bytes || bytes->empty() || bytes->size() > kFileMax) {
    return reject(400, "bad_request", "That file is empty or too large.");
  }
  if (!deps_.upload) return reject(502, "daemon", "This Mac cannot store attachments.");
  // The slot is reserved before the upload, so a full box stores no file with the desktop app.
  const std::string clip = crypto::hex_encode(crypto::random_bytes(16));
  {
    std::lock_guard lock(clips_mu_);
    const Time t = now();
    std::erase_if(clips_, [t](const auto& kv) { return kv.second.expires <= t; });
    if (clips_.size() > kClipsWaiting) {
      return reject(413, "too_large", "Too many files are waiting. Send the ones you have.");
    }
    clips_[clip] = KeptClip{id, "", *name, t + kClipLife};
  }
  auto path = deps_.upload(r.ctx, *name, mime, *bytes);
  std::lock_guard lock(clips_mu_);
  if (!path) {
    clips_.erase(clip);
    return reject(daemon_refusal(path.error()));
  }
  auto it = clips_.find(clip);
  if (it != clips_.end()) it->second.path = *path;
  return Reply::json(200, json{{"id", clip}, {"name", *name}});
}

std::optional<Sessions::Clip> Sessions::peek_clip(const std::string& clip, const std::string& session) {
  std::lock_guard lock(clips_mu_);
  auto it = clips_.find(clip);
  if (it == clips_.end() || it->second.session != session || it->second.path.empty() || now() >= it->second.expires) {
    return std::nullopt;
  }
  return Clip{it->second.path, it->second.name};
}

void Sessions::drop_clips(const std::vector<std::string>& clips, const std::string& session) {
  if (clips.empty()) return;
  std::lock_guard lock(clips_mu_);
  for (const auto& c : clips) {
    auto it = clips_.find(c);
    if (it != clips_.end() && it->second.session == session) clips_.erase(it);
  }
}

}  // namespace tolvo::httpapi
