#pragma once
// The browser client's files, embedded at build time, by their names at the site's root.
#include <map>
#include <string>
#include <string_view>

namespace tolvo::web {

// "index.html", "app.js", "ansi.js", "app.css", "icon-180.png", "icon-512.png" and
// "manifest.webmanifest", with their bytes.
const std::map<std::string, std::string_view, std::less<>>& files();

}  // namespace tolvo::web
