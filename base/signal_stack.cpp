#include "base/signal_stack.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Owns the calling thread's stack and takes it down before the memory goes, so that a signal
// arriving late in the thread's life never lands on unmapped memory.
struct ThreadSignalStack {
    void* mapping = nullptr;
    std::size_t mapping_bytes = 0;

    ~ThreadSignalStack() {
        if (mapping == nullptr) return;
        stack_t current{};
        if (::sigaltstack(nullptr, &current) != 0) return;
        const auto* base = static_cast<char*>(mapping) + guard_bytes();
        // Someone else replaced it in the meantime: leave both alone rather than unmap a stack in use.
        if (current.ss_sp != base || (current.ss_flags & SS_ONSTACK) != 0) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        if (::sigaltstack(&off, nullptr) != 0) return;
        ::munmap(mapping, mapping_bytes);
    }

    static std::size_t guard_bytes() {
        const long page = ::sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<std::size_t>(page) : 4096;
    }
};

thread_local ThreadSignalStack t_signal_stack;

}  // namespace

void tolmo_use_alternate_signal_stack() noexcept {
    if (t_signal_stack.mapping != nullptr) return;
    const std::size_t guard = ThreadSignalStack::guard_bytes();
    const std::size_t bytes = guard + kTolmoSignalStackBytes;
    void* mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return;
    // An overflow of the alternate stack itself then faults instead of writing over other memory.
    ::mprotect(mapping, guard, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + guard;
    stack.ss_size = kTolmoSignalStackBytes;
    stack.ss_flags = 0;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(mapping, bytes);
        return;
    }
    t_signal_stack.mapping = mapping;
    t_signal_stack.mapping_bytes = bytes;
}
