#include "internal/httpapi/public.hpp"

#include <boost/url/parse.hpp>

#include "lib/base/strings.hpp"

namespace tolvo::httpapi {

Result<std::string> parse_public(std::string_view text) {
  std::string_view raw = str::trim(text);
  if (raw.empty()) return std::string();
  auto u = boost::urls::parse_uri(raw);
  if (!u || !str::iequals(u->scheme(), "https") || u->encoded_host().empty())
    return fail("public url must be https://host");
  if (u->has_userinfo()) return fail("public url must not include a username or password");
  if (u->has_query() || u->has_fragment()) return fail("public url must not include a query or fragment");
  if (auto p = u->encoded_path(); !p.empty() && p != "/") return fail("public url must not include a path");
  return "https://" + std::string(u->encoded_host_and_port());
}

std::string browser_client_url(std::string_view origin) {
  if (origin.find('#') != std::string_view::npos) return "";
  auto u = boost::urls::parse_uri(origin);
  if (!u || !str::iequals(u->scheme(), "https") || !u->has_authority() || u->encoded_host().empty()) return "";
  if (u->has_userinfo() || u->has_query() || u->has_fragment()) return "";
  if (auto p = u->encoded_path(); !p.empty() && p != "/") return "";
  return "https://" + std::string(u->encoded_host_and_port()) + "/app/";
}

}  // namespace tolvo::httpapi
