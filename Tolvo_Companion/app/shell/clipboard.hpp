#pragma once
// Text put on the clipboard marked as a secret, so that clipboard managers keep no history of it.
#include <string>

class QClipboard;

namespace tolvo::companion {

void copy_secret(QClipboard* clipboard, const std::string& text);

}  // namespace tolvo::companion
