#include "Tolvo_Companion/core/update/testing/package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <stdexcept>

#include "Tolvo_Companion/core/update/check.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::companion::testing {

namespace fs = std::filesystem;

namespace {
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("update package: ") + what);
}
void put(const fs::path& p, std::string_view text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  fs::permissions(p, mode);
}
}  // namespace

Signer::Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) { check(key_ != nullptr, "key"); }
Signer::~Signer() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string Signer::public_pem() const {
  BIO* b = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PUBKEY(b, static_cast<EVP_PKEY*>(key_)) == 1, "public key");
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, size_t(n));
  BIO_free(b);
  return out;
}

std::string Signer::sign(std::string_view message) const {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  check(EVP_DigestSignInit(c, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1, "sign init");
  std::string sig(64, '\0');
  size_t len = sig.size();
  check(EVP_DigestSign(c, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1,
        "sign");
  EVP_MD_CTX_free(c);
  sig.resize(len);
  return sig;
}

std::string info_plist(const std::string& version, const std::string& id, const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleIdentifier</key>\n  <string>" + id + "</string>\n"
         "  <key>CFBundleExecutable</key>\n  <string>" + executable + "</string>\n"
         "  <key>CFBundleShortVersionString</key>\n  <string>" + version + "</string>\n"
         "  <key>TolvoDownloads</key>\n  <string>https://127.0.0.1/</string>\n</dict>\n</plist>\n";
}

void make_install(const fs::path& folder, const std::string& version, const Signer& signer) {
  put(folder / "Info.plist", info_plist(version));
  // Run, it notes its version and environment in $HOME/ran (the reopen tests read it).
  put(folder / "tolvo-companion", "#!/bin/sh\n{ echo " + version + "; env; echo; } >> \"$HOME/ran\"\n", fs::perms(0755));
  put(folder / std::string(UpdateSignature::key_file), signer.public_pem());
  put(folder / "share" / "notes.txt", "version " + version + "\n");
}

void sign_folder(const fs::path& folder, const Signer& signer) {
  auto list = UpdateSignature::list_files(folder);
  check(list.has_value(), "listing");
  put(folder / "FILES", *list);
  put(folder / "SIGNATURE", signer.sign(*list));
}

void pack(const fs::path& folder, const fs::path& out) {
  proc::Spec s;
  s.argv = {"tar", "-czf", out.string(), "-C", folder.string(), "."};
  auto r = proc::run(Context::background(), s);
  check(r && r->exit.ok(), "tar");
}

void write_tar(const fs::path& out, const std::vector<TarEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  check(archive_write_open_filename(a, out.c_str()) == ARCHIVE_OK, "open");
  for (const auto& t : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.name.c_str());
    archive_entry_set_perm(e, t.mode);
    using T = TarEntry::Type;
    switch (t.type) {
      case T::file:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, t.repeat ? t.repeat : int64_t(t.data.size()));
        break;
      case T::folder: archive_entry_set_filetype(e, AE_IFDIR); break;
      case T::symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, t.data.c_str());
        break;
      case T::hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, t.data.c_str());
        break;
      case T::device:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
      case T::fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
    }
    check(archive_write_header(a, e) == ARCHIVE_OK, "header");
    if (t.type == T::file) {
      if (t.repeat) {
        std::string zeros(1 << 16, '\0');
        for (int64_t left = t.repeat; left > 0; left -= int64_t(zeros.size()))
          archive_write_data(a, zeros.data(), size_t(std::min<int64_t>(left, int64_t(zeros.size()))));
      } else {
        archive_write_data(a, t.data.data(), t.data.size());
      }
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace tolvo::companion::testing
