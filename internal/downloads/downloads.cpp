#include "internal/downloads/downloads.hpp"

#ifndef TOLVO_DOWNLOAD_ORIGIN
#define TOLVO_DOWNLOAD_ORIGIN "https://downloads.tolvo.app/"
#endif

namespace tolvo::downloads {

std::string_view origin() { return TOLVO_DOWNLOAD_ORIGIN; }

std::string url(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool first = true;
  for (auto p : parts) {
    if (!first) joined += '/';
    joined += p;
    first = false;
  }
  size_t lead = joined.find_first_not_of('/');
  joined.erase(0, lead == std::string::npos ? joined.size() : lead);
  return std::string(origin()) + joined;
}

std::string install_command() { return "curl -fsSL " + url({"install/mac.sh"}) + " | sh"; }

std::string uninstall_command() { return install_command() + " -s -- --uninstall"; }

}  // namespace tolvo::downloads
