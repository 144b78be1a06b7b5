// Threads with termination pipes, events and pipe signals.
//
// A daemon thread never sleeps blindly: it waits in thread_wait_for, a select
// over its own descriptors plus the read end of its termination pipe. Stopping
// it is one byte into that pipe and a join; nothing is ever cancelled, and a
// stop or an event sent before the waiter reaches select is not lost.
#pragma once

#include <pthread.h>

#define THREAD_STACK_SIZE 0x100000

#define WAIT_READ 1
#define WAIT_WRITE 2
#define WAIT_EXCEPT 4

struct thread_t;
typedef void (*thread_proc_t)(thread_t* thread, void* arg);

struct thread_t {
  pthread_t thread;
  int term_fd[2];
  void* arg;
  thread_proc_t proc;
  int finished;
};

struct event_t {
  int fd[2];
};

struct pipe_signal_t {
  int fd[2];
  int set;
};

int thread_create(thread_t* thread, thread_proc_t proc, int stack_size, void* arg);
int thread_wait_for(thread_t* thread, int* socks_wait, int* sock_evt, int* socks_set, int num_wait,
                    int to_sec, int to_usec, int* finished);
int thread_shut(thread_t* thread);
int thread_set_non_blocking(int fd);

int event_create(event_t* ev);
int event_send(event_t* ev, int ch);
int event_wait(event_t* ev, thread_t* thread, int to_sec, int to_usec, int* finished);
int event_destroy(event_t* ev);

int pipe_signal_create(pipe_signal_t* ps);
int pipe_signal_set(pipe_signal_t* ps);
int pipe_signal_wait(pipe_signal_t* ps, int timeout_ms);
int pipe_signal_destroy(pipe_signal_t* ps);

int hook_term(void (*handler)(int));
