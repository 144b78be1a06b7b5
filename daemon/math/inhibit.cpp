// Mixer and alarm inhibition.
#include "math/inhibit.h"

// The alarm code reads and writes the alarm word through alarm_inhibited and alarm_set_inhibited.
inhibit_t inhibit;

void inhibit_get(const inhibit_t* in, int* mixer, int* alarm) {
  *mixer = in->mixer.load(std::memory_order_relaxed);
  *alarm = in->alarm.load(std::memory_order_relaxed);
}

// Each word is stored separately, so a concurrent inhibit_get may pair a new mixer value with an
// old alarm value.
void inhibit_set(inhibit_t* in, int mixer, int alarm) {
  in->mixer.store(mixer, std::memory_order_relaxed);
  in->alarm.store(alarm, std::memory_order_relaxed);
}
