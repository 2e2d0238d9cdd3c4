#include "lib/testing/tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "lib/testing/testing.hpp"

namespace tolvo::testing {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v;
  X509V3_set_ctx_nodb(&v);
  X509V3_set_ctx(&v, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v, nid, value.c_str());
  check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// issuer == nullptr makes a self-signed CA.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, const std::string& san, long serial) {
  X509* x = X509_new();
  check(x != nullptr, "certificate");
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* by = issuer ? issuer : x;
  if (issuer == nullptr) {
    add_ext(x, by, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, by, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(x, by, NID_subject_key_identifier, "hash");
  } else {
    add_ext(x, by, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, by, NID_key_usage, "critical,digitalSignature");
    add_ext(x, by, NID_ext_key_usage, "serverAuth");
    add_ext(x, by, NID_subject_alt_name, san);
    add_ext(x, by, NID_authority_key_identifier, "keyid");
  }
  check(X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return x;
}

}  // namespace

void make_pki(SSL_CTX* tls, const std::filesystem::path& ca_path, const std::vector<std::string>& names) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
  check(ca_key && leaf_key, "key");
  std::string san;
  for (const auto& n : names) {
    beast::error_code ec;
    asio::ip::make_address(n, ec);
    san += (san.empty() ? "" : ",") + std::string(ec ? "DNS:" : "IP:") + n;
  }
  X509* ca = make_cert(ca_key, "tolvo test CA", nullptr, nullptr, "", 1);
  X509* leaf = make_cert(leaf_key, "tolvo test server", ca, ca_key, san, 2);
  BIO* out = BIO_new_file(ca_path.c_str(), "w");
  check(out != nullptr && PEM_write_bio_X509(out, ca) == 1, "writing the CA");
  BIO_free(out);
  check(SSL_CTX_use_certificate(tls, leaf) == 1, "leaf certificate");
  check(SSL_CTX_use_PrivateKey(tls, leaf_key) == 1, "leaf key");
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(leaf_key);
  EVP_PKEY_free(ca_key);
}

std::string HttpsServer::Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) return v;
  return "";
}

struct HttpsServer::Impl {
  Handler handler;
  std::atomic<size_t>* requests = nullptr;
  TempDir dir;
  std::filesystem::path ca;
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  int port = 0;
  std::thread thread;

  struct Session : std::enable_shared_from_this<Session> {
    Impl* impl;
    ssl::stream<tcp::socket> stream;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    std::string head;
    Reply reply;
    std::ifstream file;
    std::string chunk;
    uint64_t left = 0;  // body bytes still to send
    Session(Impl* i, tcp::socket s) : impl(i), stream(std::move(s), i->tls) {}

    void start() {
      auto self = shared_from_this();
      stream.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (!ec) self->read();
      });
    }
    void read() {
      auto self = shared_from_this();
      http::async_read(stream, buf, req, [self](beast::error_code ec, size_t) {
        if (ec) return;
        self->answer();
      });
    }
    void answer() {
      Request r{std::string(req.method_string()), std::string(req.target()), {}};
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      ++*impl->requests;
      reply = impl->handler(r);
      if (reply.silent) {
        // Kept alive by the pending read until the server stops.
        auto self = shared_from_this();
        chunk.resize(1);
        stream.async_read_some(asio::buffer(chunk), [self](beast::error_code, size_t) {});
        return;
      }
      uint64_t size = reply.body.size();
      if (!reply.file.empty()) {
        file.open(reply.file, std::ios::binary);
        size = std::filesystem::file_size(reply.file);
      }
      left = size;
      head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
             std::string(http::obsolete_reason(http::int_to_status(unsigned(reply.status)))) + "\r\n";
      for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
      if (reply.announce) head += "Content-Length: " + std::to_string(reply.length.value_or(size)) + "\r\n";
      head += "Connection: close\r\n\r\n";
      auto self = shared_from_this();
      asio::async_write(stream, asio::buffer(head), [self](beast::error_code ec, size_t) {
        if (!ec) self->body();
      });
    }
    void body() {
      auto self = shared_from_this();
      if (left == 0) {
        stream.async_shutdown([self](beast::error_code) {});
        return;
      }
      if (reply.file.empty()) {
        left = 0;
        asio::async_write(stream, asio::buffer(reply.body), [self](beast::error_code ec, size_t) {
          if (!ec) self->body();
        });
        return;
      }
      chunk.resize(size_t(std::min<uint64_t>(left, 256 << 10)));
      file.read(chunk.data(), std::streamsize(chunk.size()));
      chunk.resize(size_t(file.gcount()));
      left = chunk.empty() ? 0 : left - chunk.size();
      asio::async_write(stream, asio::buffer(chunk), [self](beast::error_code ec, size_t) {
        if (!ec) self->body();
      });
    }
  };

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Session>(this, std::move(s))->start();
      accept();
    });
  }
};

HttpsServer::HttpsServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->requests = &requests_;
  impl_->ca = impl_->dir.path() / "ca.pem";
  make_pki(impl_->tls.native_handle(), impl_->ca, {"127.0.0.1", "localhost"});
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpsServer::~HttpsServer() {
  impl_->io.stop();
  impl_->thread.join();
}

int HttpsServer::port() const { return impl_->port; }
std::string HttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
const std::filesystem::path& HttpsServer::ca_file() const { return impl_->ca; }

}  // namespace tolvo::testing
