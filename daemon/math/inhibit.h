// Mixer and alarm inhibition as last set by a client. The sound mixer and
// the alarms read it on the measurement thread, so it is two atomic words
// rather than a locked record.
#pragma once

#include <atomic>

struct inhibit_t {
  std::atomic<int> mixer{0};
  std::atomic<int> alarm{0};
};

extern inhibit_t inhibit;

void inhibit_get(const inhibit_t* in, int* mixer, int* alarm);
void inhibit_set(inhibit_t* in, int mixer, int alarm);
