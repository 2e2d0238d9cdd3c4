// Thread routes serve two kinds of thread: direct threads ("acp-" ids) and desktop-app sessions.
#include "internal/httpapi/server.hpp"

namespace tolvo::httpapi {

bool is_acp(std::string_view id) { return id.size() >= 4 && id.substr(0, 4) == "acp-"; }

bool valid_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 80) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::shared_ptr<acp::Session> Server::acp_session(const std::string& id) const {
  if (!is_acp(id) || !acp_lookup) return nullptr;
  return acp_lookup(id.substr(4));
}

net::Handler Server::for_acp(net::Handler pelk, net::Handler acp_h) {
  return [pelk = std::move(pelk), acp_h = std::move(acp_h)](net::ResponseWriter& w, net::Request& r) {
    if (is_acp(r.path_value("id"))) {
      acp_h(w, r);
    } else {
      pelk(w, r);
    }
  };
}

net::Handler Server::acp_route(ThreadHandler fn) {
  return [this, fn = std::move(fn)](net::ResponseWriter& w, net::Request& r) {
    std::string id = r.path_value("id");
    auto thread = acp_session(id);
    if (!thread) {
      write_err(w, r, 404, "not_found", "session not found");
      return;
    }
    fn(w, r, thread, id);
  };
}

ThreadHandler Server::acp_answer(int status, nlohmann::json body) {
  auto shared = std::make_shared<const nlohmann::json>(std::move(body));
  return [status, shared](net::ResponseWriter& w, net::Request&, const std::shared_ptr<acp::Session>&,
                          const std::string&) { write_json(w, status, *shared); };
}

ThreadHandler Server::acp_refuse(int status, std::string code, std::string message) {
  return [status, code = std::move(code), message = std::move(message)](
             net::ResponseWriter& w, net::Request& r, const std::shared_ptr<acp::Session>&,
             const std::string&) { write_err(w, r, status, code, message); };
}

net::Handler Server::owner_only_folders(net::Handler next, std::string why) {
  return [next = std::move(next), why = std::move(why)](net::ResponseWriter& w, net::Request& r) {
    auto id = caller(r);
    if (id && id->role == "owner") {
      next(w, r);
      return;
    }
    write_err(w, r, 403, "owner_only", why);
  };
}

}  // namespace tolvo::httpapi
