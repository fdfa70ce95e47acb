#pragma once

// How long the App may take to quit, counted from the moment it tells the host that it quits
// to the end of its process. The App keeps to these bounds; a copy started meanwhile waits for
// the quitting one by them.
namespace QuitBounds {

// A quit during start-up first lets the start-up settle, at most this long.
inline constexpr int kStartupSettleMs = 45000;
// Then the clean-up runs; after this it is abandoned and the App exits all the same.
inline constexpr int kCleanupMs = 20000;
// The longest a quit can take.
inline constexpr int kLongestQuitMs = kStartupSettleMs + kCleanupMs;

} // namespace QuitBounds
