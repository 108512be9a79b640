// The pause of a waiter that spins on a word another CPU is about to change.
#ifndef VELLOQ_CORE_SPIN_H
#define VELLOQ_CORE_SPIN_H

// Tells the CPU that this is a spin-wait: the sibling hyperthread gets the
// core meanwhile, and the loop's exit does not pay for a mispredicted
// memory order. Any thread; no lock.
inline void velloq_cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#else
    asm volatile("" ::: "memory");
#endif
}

#endif
