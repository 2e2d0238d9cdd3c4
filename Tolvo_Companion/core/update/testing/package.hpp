#pragma once
// Update packages for tests: install folders with an Info.plist, a throwaway Ed25519 signer,
// the signed listing, and gzip tars, well-formed or crafted.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tolvo::companion::testing {

class Signer {
 public:
  Signer();
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  std::string public_pem() const;
  std::string sign(std::string_view message) const;

 private:
  void* key_;  // EVP_PKEY
};

std::string info_plist(const std::string& version, const std::string& id = "com.plennivox.tolvo.companion",
                       const std::string& executable = "tolvo-companion");
// An install folder: Info.plist, an executable shell script named tolvo-companion, the
// signer's public key as update-signer.pub, and a folder with a file.
void make_install(const std::filesystem::path& folder, const std::string& version, const Signer& signer);
// Writes FILES and SIGNATURE for the folder as it is.
void sign_folder(const std::filesystem::path& folder, const Signer& signer);
// tar -czf out -C folder .
void pack(const std::filesystem::path& folder, const std::filesystem::path& out);

struct TarEntry {
  enum class Type { file, folder, symlink, hardlink, device, fifo };
  std::string name;
  Type type = Type::file;
  std::string data;       // a file's bytes, a link's target
  int64_t repeat = 0;     // a file of this many zero bytes in place of data
  unsigned mode = 0644;
};
void write_tar(const std::filesystem::path& out, const std::vector<TarEntry>& entries);

}  // namespace tolvo::companion::testing
