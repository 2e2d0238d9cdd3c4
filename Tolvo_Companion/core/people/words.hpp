#pragma once
// The texts the people parts show; the shell's menu uses the join line's name.
#include <string>

namespace tolvo::companion {

namespace JoinWords {
// Who asks to join: the name without white space and line breaks at either end, or
// "Someone" when nothing is left.
std::string who(const std::string& name);
}  // namespace JoinWords

}  // namespace tolvo::companion
