#pragma once
// SHA-256 over pieces, for files streamed to disk rather than held whole.
#include <memory>
#include <string>
#include <string_view>

namespace tolvo::sandbox {

class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void add(std::string_view bytes);
  void reset();
  // The digest so far as 64 lower-case hex digits; the hasher can go on afterwards.
  std::string hex() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvo::sandbox
