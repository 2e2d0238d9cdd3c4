#pragma once
// A refused request as the caller is told it: the HTTP status, the snake_case code and a
// whole sentence for the person. A failure value carries it as its detail.
#include <string>
#include <utility>

#include "lib/base/error.hpp"

namespace tolvo {

struct Refusal {
  int status = 0;
  std::string code;
  std::string text;
  bool operator==(const Refusal&) const = default;
};

// A failure with message that carries r, found again through any wrapping with refusal_in.
inline Error refused(std::string message, Refusal r) { return Error::with_detail(std::move(message), std::move(r)); }
inline const Refusal* refusal_in(const Error& err) { return err.detail<Refusal>(); }

}  // namespace tolvo
