// Named, bounded message queues between the daemon's threads.
//
// They behave like POSIX message queues (a name, a bound on the number and
// size of messages, highest priority first and FIFO within a priority,
// non-blocking send that fails with EAGAIN when full) but live inside the
// process: every producer and consumer is a thread of the daemon, kernel
// queues of the sizes we need cannot be created under default limits, and
// kernel queue names are machine-wide, which would make two sandboxed daemons
// share their queues. A handle is a real descriptor that select() reports
// readable while messages wait, so a queue sits in thread_wait_for like a
// socket.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Opens (or with O_CREAT creates) the queue called name. oflag takes O_CREAT,
// O_EXCL and O_NONBLOCK; max_msgs and msg_size apply on creation. Returns a
// descriptor, or -1 with errno (ENOENT, EEXIST, EINVAL, EMFILE).
int queue_open(const char* name, int oflag, int max_msgs, int msg_size);
// Removes the name; handles already open keep working. 0, or -1 (ENOENT).
int queue_unlink(const char* name);
int queue_close(int q);
// 0, or -1 with errno: EAGAIN full (non-blocking), EMSGSIZE too long, EBADF.
int queue_send(int q, const void* msg, size_t len, unsigned prio);
// Length of the message taken, or -1 with errno: EAGAIN empty (non-blocking),
// EMSGSIZE buffer shorter than the queue's message size, EBADF.
ssize_t queue_receive(int q, void* buf, size_t buf_len, unsigned* prio);
// Discards every waiting message; returns how many there were.
int queue_drain(int q);
// Messages waiting, or -1 (EBADF).
int queue_count(int q);
// The queue's message size, or -1 (EBADF).
int queue_msg_size(int q);
