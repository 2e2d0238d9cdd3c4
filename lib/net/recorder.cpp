#include "lib/net/recorder.hpp"

namespace tolvo::net {

void Recorder::write_header(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_headers = headers_;
}

bool Recorder::write(std::string_view data) {
  if (status_ == 0) write_header(200);
  body.append(data);
  return true;
}

Request make_request(std::string method, std::string_view target, std::string body) {
  Request r;
  r.method = std::move(method);
  set_target(r, target);
  r.body = Body(std::move(body));
  r.remote_addr = "127.0.0.1:50000";
  return r;
}

}  // namespace tolvo::net
