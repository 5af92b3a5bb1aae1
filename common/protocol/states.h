#pragma once
// The agent's states, as STATUS's "state" names them. No dependencies, so
// that every client can name them too.

namespace halvex::protocol::states {

inline constexpr char kReady[] = "READY";
inline constexpr char kConnecting[] = "CONNECTING";
inline constexpr char kConnected[] = "CONNECTED";
inline constexpr char kDisconnecting[] = "DISCONNECTING";
inline constexpr char kError[] = "ERROR";

}  // namespace halvex::protocol::states
