#include "web/web.hpp"

namespace tolvo::web {

extern const std::string_view kIndexHtml, kAppJs, kAnsiJs, kAppCss, kIcon180, kIcon512, kManifest;

const std::map<std::string, std::string_view, std::less<>>& files() {
  static const std::map<std::string, std::string_view, std::less<>> all{
      {"index.html", kIndexHtml},     {"app.js", kAppJs},         {"ansi.js", kAnsiJs},
      {"app.css", kAppCss},           {"icon-180.png", kIcon180}, {"icon-512.png", kIcon512},
      {"manifest.webmanifest", kManifest},
  };
  return all;
}

}  // namespace tolvo::web
