// Key input: a thread that reads input events from the key device and
// hands each to a callback.
//
// One thread waits for the device with a 100 ms time-out and reads whole
// events of the platform's struct input_event (24 bytes on a 64-bit
// system, 16 on a 32-bit one); a partial event waits for its remainder. A
// FIFO stands for the device on a PC: it is opened for reading and writing,
// so the end of one writer is not an end of file that would wake the wait
// for ever. A device that reports an end or an error is closed and opened
// again a second later, never polled in a loop.
#pragma once

#include "etc/thread.h"

#include <linux/input.h>

typedef void (*uinput_key_event_t)(int type, int code, int value, int arg);

struct uinput_t {
  thread_t thread;
  char path[256]; // resolved under the root
  uinput_key_event_t key_event;
  int arg;
  int running;
};

// Starts the thread on path (resolved under the root); 0 or -1.
int uinput_init(uinput_t* u, const char* path, uinput_key_event_t key_event, int arg);
// Stops it; safe when it never started.
void uinput_shut(uinput_t* u);
