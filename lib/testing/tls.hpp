#pragma once
// Test TLS: a CA and a leaf made per run, and a loopback HTTPS server (Beast over Asio SSL)
// whose answers a test programs, down to a wrong length, extra bytes or no answer at all.
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvo::testing {

// Makes a CA (its certificate written to ca_path as PEM) and a leaf for names (IP addresses
// or DNS names), and gives the leaf and its key to tls. Throws std::runtime_error on failure.
void make_pki(SSL_CTX* tls, const std::filesystem::path& ca_path, const std::vector<std::string>& names);

class HttpsServer {
 public:
  struct Request {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(std::string_view name) const;
  };
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::filesystem::path file;             // streamed in place of body when set
    std::optional<uint64_t> length;         // the Content-Length told; default: the body's
    bool announce = true;                   // false: no Content-Length, the end is the close
    bool silent = false;                    // never answers; the connection stays open
  };
  using Handler = std::function<Reply(const Request&)>;

  // Listens on 127.0.0.1 on a free port; its CA file lies in a folder of its own.
  explicit HttpsServer(Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const;
  // "https://127.0.0.1:<port>"
  std::string origin() const;
  const std::filesystem::path& ca_file() const;
  // Requests read so far.
  size_t requests() const { return requests_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::atomic<size_t> requests_{0};
};

}  // namespace tolvo::testing
