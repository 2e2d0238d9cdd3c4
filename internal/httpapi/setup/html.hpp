#pragma once
// The setup page, one document embedded at build time from web/setup.html. Its style and
// script elements carry "{{nonce}}", which each answer replaces with its own nonce.
#include <string_view>

namespace tolvo::httpapi {

extern const std::string_view kSetupHtml;

}  // namespace tolvo::httpapi
