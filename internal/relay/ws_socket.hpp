#pragma once
// The message socket over lib/net's WebSocket: the relay link's transport and a phone's
// direct link.
#include <memory>

#include "internal/relay/socket.hpp"
#include "lib/net/websocket.hpp"

namespace tolvo::relay {

std::shared_ptr<Socket> from_websocket(std::unique_ptr<net::WebSocket> ws);
// Dials ws:// and wss:// addresses with lib/net.
Dialer websocket_dialer();

}  // namespace tolvo::relay
