#pragma once
// The bridge's loopback address, the local key and the requests that carry it.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/net/client.hpp"

namespace tolvo::companion {

// The bridge's port: 8787; builds with test hooks take TOLVO_TEST_PORT when it is set, so
// that tests run side by side.
int bridge_port();
// "http://127.0.0.1:<port>".
std::string base_url();
// The bridge's "--addr" for a launch: ":<port>".
std::string bridge_addr();

// The folder the bridge keeps local.key in: TOLVO_DIR (or its older name), else the default
// data folder.
std::string data_folder();

namespace LocalKey {
// The key file's text without white space at either end; empty when it cannot be read.
// Read again on every call: a key file that changes is used from the next request on.
std::string value();
}  // namespace LocalKey

namespace LocalRequest {
// A call to path ("/companion/status?x=1") with the local key read now; with a body (an
// empty object counts) a POST of compact JSON, else a GET.
net::ClientRequest make(std::string_view path, const std::optional<nlohmann::json>& body = std::nullopt,
                        double timeout_seconds = 10);
// A 2xx answer.
bool ok(std::optional<int> status);
bool ok(const Result<net::ClientResponse>& res);
// The "message" of an error answer, when it is a non-empty text.
std::optional<std::string> message(std::string_view body);
}  // namespace LocalRequest

}  // namespace tolvo::companion
