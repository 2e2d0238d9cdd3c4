#pragma once
// Shared pieces of the people tests: a status read of the link run to its end, the executor driven in real time for answers and in steps for timers, and a phone's join as the
// relay agent replays it.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tolvo_Companion/core/link/bridge.hpp"
#include "lib/base/error.hpp"

namespace tolvo::companion::testing {

// One status read of the link (ready, phones), run to its end on ex.
bool refreshed(Bridge& bridge, ManualExecutor& ex);

// Runs ex until pred holds: work posted from other threads as it comes, and the clock moved on
// by step whenever nothing is ready. False after `real` of real time.
bool drive(ManualExecutor& ex, const std::function<bool()>& pred, std::chrono::milliseconds step = std::chrono::milliseconds(100),
           std::chrono::milliseconds real = std::chrono::seconds(60));

// A wall clock that moves with ex's clock from now on.
std::function<Time()> wall_of(const ManualExecutor& ex);

// The text of the QR code in PNG bytes, read by zbarimg.
Result<std::string> read_qr(const std::string& png);
// The invite's name at the relay: SHA-256 of the id bytes in the link's "v1." fragment.
Result<std::string> invite_hash(std::string_view link);

}  // namespace tolvo::companion::testing
