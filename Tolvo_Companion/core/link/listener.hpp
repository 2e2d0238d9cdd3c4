#pragma once
// Whose program answers on the bridge's port. The local key goes only to a listener run by
// this user: another user's program squatting on the port gets nothing.
#include <optional>
#include <string_view>

#include <sys/types.h>

#include "lib/net/client.hpp"

namespace tolvo::companion {

// The owner of the socket that serves conn (its local end is conn's remote end and the
// other way round) in the text of /proc/net/tcp or /proc/net/tcp6.
std::optional<uid_t> server_uid(std::string_view table, const net::Connected& conn);
// True when the connection's server side belongs to uid: asked of the kernel for that one
// socket (sock_diag), else read from /proc/net/tcp and tcp6.
bool served_by(const net::Connected& conn, uid_t uid);

}  // namespace tolvo::companion
