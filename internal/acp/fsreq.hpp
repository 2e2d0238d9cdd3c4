#pragma once
// Answers to an agent's "fs/read_text_file" and "fs/write_text_file" requests, confined to the
// thread's folder.
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"

namespace tolvo::acp {

inline constexpr int kCodeInvalidParams = -32602;
inline constexpr int kCodeResourceNotFound = -32002;

// The largest file a read returns.
inline constexpr size_t kMaxReadFile = 32u << 20;

// A thread's folder: cwd as the thread was started in it (lexically clean) and root, the same
// folder with every link resolved. root is empty for a thread restored from its log, and then
// nothing that exists can be read or written.
struct FsFolder {
  std::string cwd;
  std::string root;
};

// The result object to send back for method with params, or a failure whose text is the
// answer's message and which carries the whole answer as err.detail<RPCError>() (code and
// message, no data). An unknown method answers -32601 "Method not found: <method>".
Result<nlohmann::json> answer_fs(const FsFolder& folder, const std::string& method, const nlohmann::json& params);
// As above for a folder named by its resolved path alone (cwd and root alike).
Result<nlohmann::json> answer_fs(const std::string& root, const std::string& method, const nlohmann::json& params);

}  // namespace tolvo::acp
