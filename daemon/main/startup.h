// The daemon's start-up, main wait and orderly shutdown.
#pragma once

// Registers the daemon's log levels and its error file (under the root).
void corvid_register_logs();
void globals_init();
#include <cstddef>

#define CMDLINE_RUN 0
#define CMDLINE_HELP 1
#define CMDLINE_BAD -1
// Checks the whole command line: CMDLINE_HELP for -h/--help, CMDLINE_BAD
// (with the reason in why) for an unknown option, a missing or unusable
// value or a stray argument, else CMDLINE_RUN. Reads and writes nothing.
int cmdline_check(int argc, char** argv, char* why, size_t size);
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
