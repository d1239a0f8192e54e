#pragma once

// The terminal trampoline and the few system calls around pseudo-terminals. This unit depends on
// nothing else in the program: it runs first in a freshly spawned child, before the program's
// own start-up, and its wrappers are plain system calls with their retry rules.
//
// Results follow the system's conventions: a negative result is a failure with errno set.

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Runs in the child as `<self> __pty-exec <path> <argv0> [args...]`: closes every inherited
// descriptor from 3 up, takes descriptor 0 as the controlling terminal and executes <path>.
// Returns only on failure: 64 (usage), 71 (no controlling terminal), 127 (exec failed).
int pty_trampoline_main(int argc, char** argv);

// A new master, close-on-exec and without acquiring a controlling terminal; the slave's path goes
// into `name`. -1 on failure, with nothing left open.
int pty_open_master(char* name, std::size_t length);
int pty_set_winsize(int fd, std::uint16_t cols, std::uint16_t rows);
int pty_get_winsize(int fd, std::uint16_t* cols, std::uint16_t* rows);
// Blocks until `a` or `b` is readable: 2 when `b` is (tested first), 1 when only `a` is, -1 on error.
int pty_wait_readable(int a, int b);
// 1 writable, 0 time-out, -1 error.
int pty_wait_writable(int fd, int milliseconds);
// The spawn flag that makes the child a session leader; 0 where there is none.
std::uint16_t pty_spawn_setsid_flag();
int pty_make_pipe(int fds[2]);
// The process groups with a member in session `session`, each once, at most `capacity` of them.
int pty_session_process_groups(pid_t session, std::int32_t* groups, int capacity);
// Renames without ever replacing an existing `to` (EEXIST instead).
int fs_rename_noreplace(const char* from, const char* to);
