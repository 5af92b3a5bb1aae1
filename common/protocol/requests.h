#pragma once
// Every request the agent serves, and how its socket server treats each: the
// one place a new request is added.
#include <string_view>

namespace halvex::protocol {

enum class RequestKind { Connect, Disconnect, SetLocation, GetStatus, GetDevice, GetLocations, GetSettings, SetSettings };

struct RequestSpec {
  RequestKind kind;
  std::string_view type;
  // Its handling may wait for the operation lock or the network: it runs on
  // a worker in its turn. The others are answered at once.
  bool mayWait;
  // A DISCONNECT answers it as canceled while it still waits for its turn:
  // the user's latest word wins.
  bool canceledByDisconnect;
  // Not carried out once its client has hung up or its deadline has passed
  // (a connect, a read); every other change stands.
  bool droppedWhenAbandoned;
};

inline constexpr RequestSpec kRequests[] = {
    {RequestKind::Connect, "CONNECT", true, true, true},
    {RequestKind::Disconnect, "DISCONNECT", true, false, false},
    // Run after a DISCONNECT, it keeps the location without connecting.
    {RequestKind::SetLocation, "SET_LOCATION", true, false, false},
    {RequestKind::GetStatus, "GET_STATUS", false, false, false},
    {RequestKind::GetDevice, "GET_DEVICE", false, false, false},
    {RequestKind::GetLocations, "GET_LOCATIONS", true, false, true},
    {RequestKind::GetSettings, "GET_SETTINGS", false, false, false},
    {RequestKind::SetSettings, "SET_SETTINGS", true, false, false},
};

// The entry of a request type, matched exactly; nullptr for any other.
constexpr const RequestSpec* findRequest(std::string_view type) {
  for (const auto& r : kRequests)
    if (r.type == type) return &r;
  return nullptr;
}

}  // namespace halvex::protocol
