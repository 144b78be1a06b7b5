// The daemon's start-up, main wait and orderly shutdown.
#pragma once

// Registers the daemon's log levels and its error file (under the root).
void corvid_register_logs();
void globals_init();
// Applies "-n" (foreground) and "-d" (detach); the last one given wins.
// "-r DIR" (the root directory) is skipped here: it is read before anything
// else, see cmdline_root.
void cmdline_process(int argc, char** argv);
// The root directory named by "-r DIR", or nullptr; -1 when "-r" lacks DIR.
int cmdline_root(int argc, char** argv, const char** root);
// Detaches from the terminal, keeping open the keep_num descriptors in keep.
void daemonize(const int* keep, int keep_num);
// Connects every module's link commands to the dispatcher, as start-up does
// before the transports start.
void startup_register_commands();
int corvid_main(int argc, char** argv);
