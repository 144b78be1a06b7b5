// The wait hook the link layer may call while a command waits: it keeps
// the application's main thread serving events for up to 100 ms, and tells
// the devices not to dispatch while it runs.
#pragma once

class RLKWait {
public:
  // Must run in the application's main thread. Returns 0.
  static int wait(int id, int cmd, int remaining_time);
  static bool idleLoopActive() { return m_nest_depth != 0; }

private:
  static unsigned int m_nest_depth;
};
