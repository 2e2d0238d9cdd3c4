#include "internal/transfer/transfer.hpp"

#include <fcntl.h>
#include <sys/xattr.h>

#include <cstdio>
#include <tuple>

#include <nlohmann/json.hpp>

#include "lib/base/errno.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/safe_name.hpp"
#include "platform/rooted/rooted.hpp"

namespace tolvo::transfer {

const Refusal kBusy{429, "busy", "Another file is on its way. Try again in a moment."};
const Refusal kBadUpload{400, "bad_request", "send name and data"};
const Refusal kTooLarge{413, "too_large", "Files up to 25 MB go to the desktop."};
const Refusal kNameTaken{409, "name_taken",
                         "That folder already holds this file name 999 times. Rename the file and send it again."};
const Error ErrNoFreeName = refused("transfer: no free name", kNameTaken);

Slots::Held& Slots::Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    release();
    s_ = o.s_;
    o.s_ = nullptr;
  }
  return *this;
}

void Slots::Held::release() {
  if (s_) s_->free_.fetch_add(1);
  s_ = nullptr;
}

std::optional<Slots::Held> Slots::take() {
  int n = free_.load();
  while (n > 0) {
    if (free_.compare_exchange_weak(n, n - 1)) return Held(this);
  }
  return std::nullopt;
}

namespace {

struct Fields {
  std::string name, dir, data;
};

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One JSON string at s[i] (the opening quote), decoded into out; false on anything the fast
// reader leaves to the general parser.
bool string_at(std::string_view s, size_t& i, std::string& out) {
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  out.clear();
  for (;;) {
    size_t run = i;
    while (i < s.size() && s[i] != '"' && s[i] != '\\' && static_cast<unsigned char>(s[i]) >= 0x20) ++i;
    std::string_view plain = s.substr(run, i - run);
    if (!str::valid_utf8(plain)) return false;
    out.append(plain);
    if (i >= s.size() || static_cast<unsigned char>(s[i]) < 0x20) return false;
    if (s[i] == '"') {
      ++i;
      return true;
    }
    if (++i >= s.size()) return false;
    char e = s[i++];
    switch (e) {
      case '"': case '\\': case '/': out.push_back(e); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default: return false;  // \u escapes go to the general parser
    }
  }
}

// The upload object's string members, read without building a tree: a 25 MiB file is one
// 35 MB string, which the general parser copies a character at a time (about two seconds).
// nullopt for anything else (other kinds of values, \u escapes), which the general parser reads.
std::optional<Fields> read_flat(std::string_view s) {
  Fields f;
  size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && space(s[i])) ++i;
  };
  skip();
  if (i >= s.size() || s[i++] != '{') return std::nullopt;
  skip();
  std::string key, value;
  if (i < s.size() && s[i] == '}') {
    ++i;
  } else {
    for (;;) {
      skip();
      if (!string_at(s, i, key)) return std::nullopt;
      skip();
      if (i >= s.size() || s[i++] != ':') return std::nullopt;
      skip();
      if (s.substr(i, 4) == "null") {
        i += 4;
        value.clear();
      } else if (!string_at(s, i, value)) {
        return std::nullopt;
      }
      if (key == "name") f.name = value;
      if (key == "dir") f.dir = value;
      if (key == "data") f.data = std::move(value);
      skip();
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == '}') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  skip();
  return i == s.size() ? std::optional<Fields>(std::move(f)) : std::nullopt;
}

Result<Fields> read_json(std::string_view body) {
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return fail(refused("transfer: the upload is no object", kBadUpload));
    auto text = [&](const char* key) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return std::string();
      return it->get<std::string>();
    };
    return Fields{text("name"), text("dir"), text("data")};
  } catch (const nlohmann::json::exception&) {
    return fail(refused("transfer: the upload is not JSON", kBadUpload));
  }
}

}  // namespace

Result<Upload> read_upload(std::string_view body) {
  // Past the limit the body is cut short: it is too large rather than malformed.
  if (body.size() > kUploadBody) return fail(refused("transfer: the upload is too large", kTooLarge));
  auto flat = read_flat(body);
  Fields f = flat ? std::move(*flat) : TRY(read_json(body));
  auto bytes = crypto::base64_decode(f.data);
  if (!bytes || bytes->size() > kFileMost) return fail(refused("transfer: the file is too large", kTooLarge));
  return Upload{files::safe_name(f.name), std::move(f.dir), std::move(*bytes)};
}

Result<Created> create_free(int dirfd, std::string_view name) {
  size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  for (int n = 1; n <= kFreeNamesMost; ++n) {
    std::string candidate = n == 1 ? std::string(name) : std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
    int fd = platform::rooted::open_beneath(dirfd, candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (fd >= 0) return Created{fdpath::File(fd, candidate), candidate};
    if (fd != -EEXIST) return fail(errno_error("create", candidate, -fd));
  }
  return fail(ErrNoFreeName);
}

std::string quarantine_value(std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "0081;%08llx;Tolvo Companion;", static_cast<unsigned long long>(secs));
  return buf;
}

void quarantine(int fd, std::chrono::system_clock::time_point now) {
  std::string v = quarantine_value(now);
  // A file system without user attributes leaves the file unmarked, as the Mac's tool would.
  std::ignore = ::fsetxattr(fd, kQuarantineAttr, v.data(), v.size(), 0);
}

}  // namespace tolvo::transfer
