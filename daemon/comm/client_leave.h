// Hooks run when a link client leaves: a network client's connection ends
// (closed, evicted as a dead peer, or stopped at shutdown) or the serial
// port closes. A module that keeps state for a client (an accumulation
// bound to its writer, an inhibition it set) registers a hook at start-up
// and lets go of that state there.
//
// The transport calls the hooks on the leaving client's own command thread,
// after its last command has been handled and before its slot and context
// can be given to another client, so a hook may compare the context with
// one it stored and be sure nothing new arrives for it.
#pragma once

// ctx: the leaving client's link context.
typedef void (*client_leave_hook_t)(void* ctx, void* arg);

#define CLIENT_LEAVE_HOOKS 8

// Registers a hook (before the transports start); 0, -1 when all are taken.
int client_leave_hook_add(client_leave_hook_t hook, void* arg);
// Removes every registration of hook.
void client_leave_hook_remove(client_leave_hook_t hook);
// Runs every hook for a client that has left.
void client_left(void* ctx);
