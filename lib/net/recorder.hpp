#pragma once
// A ResponseWriter that keeps the answer in memory, for handlers run without sockets.
#include "lib/net/http.hpp"

namespace tolvo::net {

class Recorder : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void write_header(int status) override;
  bool write(std::string_view data) override;
  bool flush() override { ++flushes; return true; }
  int status() const override { return status_; }
  bool wrote_header() const override { return status_ != 0; }
  size_t bytes_written() const override { return body.size(); }

  // The status a client would see (200 when the handler wrote nothing).
  int code() const { return status_ == 0 ? 200 : status_; }
  Headers sent_headers;  // headers as they were when the header was written
  std::string body;
  int flushes = 0;

 private:
  Headers headers_;
  int status_ = 0;
};

// A request for tests: method, target ("/p?q"), body; remote address 127.0.0.1:50000.
Request make_request(std::string method, std::string_view target, std::string body = {});

}  // namespace tolvo::net
