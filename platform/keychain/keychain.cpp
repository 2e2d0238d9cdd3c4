#include "platform/keychain/keychain.hpp"

namespace tolvo::keychain {

Status Store::add(std::string_view, std::string_view, std::string_view, std::string_view) const {
  return fail(ErrUnavailable);
}

Result<std::string> Store::read(std::string_view, std::string_view) const { return fail(ErrUnavailable); }

bool Store::has(std::string_view, std::string_view) const { return false; }

Status Store::erase(std::string_view, std::string_view) const { return fail(ErrUnavailable); }

Result<std::vector<std::string>> Store::accounts(std::string_view) const { return fail(ErrUnavailable); }

Result<std::string> team() { return fail(ErrUnavailable); }

}  // namespace tolvo::keychain
