// The main thread's wait for the end of the process, and how it ends.
#pragma once

#define TERM_STOP 0
#define TERM_REBOOT 1
#define TERM_POWER_OFF 2

// Creates the wake-up pipe and installs the signal handlers; called first
// thing, so a request made at any later moment is kept.
int heartbeat_init();
// Blocks until termination is requested; returns the termination type.
int heartbeat_run();
// Callable from any thread and from a signal handler. The first request
// decides how the process ends; later ones only wake the main thread.
void heartbeat_terminate(int ttype);
int heartbeat_term_type();
// The heartbeat's descriptors, which detaching must keep open.
void heartbeat_fds(int fds[2]);
// After the orderly stop: reboots or powers off as requested.
void heartbeat_shut();
void signal_handler(int sig);

void power_off();
void power_restart();
void prepare_to_die();
int power_is_dying();
