#pragma once
// Asks for the cache line holding `at` ahead of its use: for walks over records that lie
// scattered in the heap, where each one is otherwise a wait for memory.

namespace wendro {

// An instruction of its own: GCC at -O2 dropped these as __builtin_prefetch (a loop of them
// shrank to one, and inlined in a loop none were left).
inline void prefetch(const void* at) {
#if defined(__x86_64__)
    asm volatile("prefetcht0 (%0)" : : "r"(at));
#else
    __builtin_prefetch(at);
#endif
}

}  // namespace wendro
