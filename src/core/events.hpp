#pragma once
// The events the program sends to the web client.

namespace rilo::core {

// An exit request that the program did not make was held back; payload null.
inline constexpr const char* kQuitRequestedEvent = "rilo:quit-requested";
// Recovery notices of the save registries; payload a list of strings.
inline constexpr const char* kSaveRecoveryEvent = "rilo:original-save-recovery";

}  // namespace rilo::core
