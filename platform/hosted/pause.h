// A spin-wait's pause: tells the processor that this thread is waiting for
// another one in a short loop, so it frees the core's shared resources and
// saves power meanwhile.  The one place that knows an architecture: every
// spin of the backend goes through spinPause.
#ifndef QD_PLATFORM_HOSTED_PAUSE_H
#define QD_PLATFORM_HOSTED_PAUSE_H

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
inline void spinPause() { _mm_pause(); }
#elif defined(__aarch64__)
// "isb" rather than "yield": yield does nothing on most cores, while isb
// takes about as long as x86's pause, so the loops' counts mean the same.
inline void spinPause() { __asm__ __volatile__("isb" ::: "memory"); }
#else
#include <thread>
inline void spinPause() { std::this_thread::yield(); }
#endif

#endif
