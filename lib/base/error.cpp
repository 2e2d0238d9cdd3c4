#include "lib/base/error.hpp"

namespace tolvo {

Error::Error(std::string message) : node_(std::make_shared<Node>(Node{std::move(message), nullptr})) {}

Error Error::wrap(std::string prefix, const Error& cause) {
  std::string text = std::move(prefix);
  text += ": ";
  text += cause.message();
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

Error Error::with_text(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

bool Error::is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

std::shared_ptr<const Error> Error::cause() const {
  if (!node_->cause) return nullptr;
  return std::make_shared<const Error>(Error(node_->cause));
}

}  // namespace tolvo
