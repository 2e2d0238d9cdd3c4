#pragma once
// The helper's side of its pipe to the bridge: frames of a kind byte, a 4-byte big-endian length
// and the payload on standard output, written by one writer thread in the order they were handed
// over. A failed write means the bridge has gone: the process ends with status 0.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvo::helper {

inline constexpr char kInfo = 'I';
inline constexpr char kVideo = 'V';
inline constexpr char kError = 'E';
inline constexpr char kClip = 'C';

// The whole frame: kind, length, payload.
std::string frame(char kind, std::string_view payload);

// Queues one frame for the writer; returns at once.
void emit(char kind, std::string payload);
// Compact JSON under kind; nothing when the object cannot be serialised (text that is not UTF-8).
void emit_json(char kind, const nlohmann::json& object);
// An "E" frame {"error": code, "message": message}.
void problem(std::string_view code, std::string_view message);
// Waits until every frame queued before it has been written.
void flush();
// Writes every queued frame, then ends the process with status 0.
[[noreturn]] void flush_and_exit();
// Queues the end of the process behind the frames queued so far; returns at once.
void exit_after_frames();

// Compact JSON, or "{}" when it cannot be serialised.
std::string dump(const nlohmann::json& object);

}  // namespace tolvo::helper
