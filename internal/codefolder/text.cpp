// Reading a file as the code view shows it, the version a save is checked against, and git's
// change marks beside the names of a listing.
#include <unistd.h>

#include "internal/codefolder/codefolder.hpp"
#include "lib/base/errno.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::codefolder {

namespace {

constexpr size_t kStatusMost = 4194304;

}  // namespace

Result<std::string> read_up_to(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(errno_error("read", "", errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

Result<CodeText> read_code_text(int fd, int64_t size, size_t limit) {
  if (size > static_cast<int64_t>(limit)) {
    auto head = read_up_to(fd, kTextHead);
    if (!head) return fail(head.error());
    return CodeText{std::move(*head), false};
  }
  std::string data = TRY(read_up_to(fd, limit + 1));
  if (data.size() > limit) {  // it grew since it was inspected
    data.resize(kTextHead);
    return CodeText{std::move(data), false};
  }
  return CodeText{std::move(data), true};
}

std::string_view cut_rune(std::string_view b) {
  for (size_t back = 1; back <= 4 && back <= b.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(b[b.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    size_t want = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (c >= 0xF5 || want == 0 || back >= want) return b;
    // The second byte's range depends on the first; later ones are 0x80 to 0xBF.
    for (size_t k = 1; k < back; ++k) {
      unsigned char n = static_cast<unsigned char>(b[b.size() - back + k]);
      unsigned char lo = 0x80, hi = 0xBF;
      if (k == 1 && c == 0xE0) lo = 0xA0;
      if (k == 1 && c == 0xED) hi = 0x9F;
      if (k == 1 && c == 0xF0) lo = 0x90;
      if (k == 1 && c == 0xF4) hi = 0x8F;
      if (n < lo || n > hi) return b;
    }
    return b.substr(0, b.size() - back);
  }
  return b;
}

std::string text_version(std::string_view data) { return crypto::sha256_hex(data); }

bool savable(const struct stat& info) {
  return S_ISREG(info.st_mode) && (info.st_mode & S_IWUSR) && !(info.st_mode & (S_ISUID | S_ISGID)) &&
         info.st_uid == ::geteuid();
}

std::string status_word(std::string_view code) {
  auto has = [&](char c) { return code.find(c) != std::string_view::npos; };
  if (code == "??") return "added";
  if (has('U') || code == "AA" || code == "DD") return "modified";
  if (!code.empty() && code[0] == 'R') return "renamed";
  if (has('A') || has('C')) return "added";
  if (has('D')) return "deleted";
  return "modified";
}

Marks code_changes(const Context& ctx, const review::Git& git, const std::string& dir, const std::string& real) {
  auto st = git.status_in(ctx, dir, real, kStatusMost);
  if (!st) return {{}, !st.error().is(review::ErrNoRepo)};
  Marks m;
  for (const auto& c : st->items) {
    auto [it, fresh] = m.words.try_emplace(c.path, status_word(c.code));
    if (!fresh && it->second == "deleted") it->second = status_word(c.code);
  }
  return m;
}

void mark_changes(std::vector<Entry>& entries, const Marks& marks, std::string_view real) {
  if (marks.words.empty()) return;
  std::map<std::string, bool, std::less<>> changed;
  for (const auto& [path, word] : marks.words) {
    std::string_view below = path;
    if (!real.empty()) {
      if (!below.starts_with(real) || below.size() <= real.size() || below[real.size()] != '/') continue;
      below.remove_prefix(real.size() + 1);
    }
    if (size_t slash = below.find('/'); slash != std::string_view::npos) changed[std::string(below.substr(0, slash))] = true;
  }
  for (auto& e : entries) {
    if (e.type == "dir") {
      e.changed = !e.link && changed.contains(e.name);
      continue;
    }
    auto w = marks.words.find(e.real);
    if (w != marks.words.end() && w->second != "deleted") e.status = w->second;
  }
}

Result<Version> Folder::version(std::string_view rel) const {
  OpenedFile f = TRY(open_file(rel));
  if (f.info.st_size > static_cast<off_t>(kVersionMost)) return fail(ErrTooLarge);
  std::string data = TRY(read_up_to(f.file.fd(), kVersionMost + 1));
  if (data.size() > kVersionMost) return fail(ErrTooLarge);
  return Version{f.info, text_version(data)};
}

}  // namespace tolvo::codefolder
