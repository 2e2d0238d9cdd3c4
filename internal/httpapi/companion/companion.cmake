# The companion group, and its page embedded as one string: page.html is read when CMake
# runs, and editing it makes CMake run again.
set(_companion ${CMAKE_CURRENT_LIST_DIR})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_companion}/page.html)
file(READ ${_companion}/page.html TOLVO_COMPANION_PAGE)
if(TOLVO_COMPANION_PAGE MATCHES "\\)companion_page\"")
  message(FATAL_ERROR "page.html holds the raw string's closing mark")
endif()
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/companion_page.cpp
  CONTENT "// Made by CMake from internal/httpapi/companion/page.html.\n#include <string_view>\n\nnamespace tolvo::httpapi {\nextern const std::string_view kCompanionPage;\nconst std::string_view kCompanionPage = R\"companion_page(@TOLVO_COMPANION_PAGE@)companion_page\";\n}  // namespace tolvo::httpapi\n"
  @ONLY)
# It answers with the phones group's pairing files.
tolvo_httpapi_group(companion
  SOURCES ${_companion}/status.cpp ${_companion}/phones.cpp ${_companion}/settings.cpp ${_companion}/reports.cpp
          ${CMAKE_CURRENT_BINARY_DIR}/companion_page.cpp
  DEPS tolvo_httpapi_phones tolvo_relay)
