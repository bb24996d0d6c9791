// Compiles generated C text into memory with TCC for tests that execute generated SH-2 code.
#pragma once

#include <libtcc.h>

#include <stdexcept>
#include <string>

namespace tolmo::test {

// Owns one TCC state and the code it compiled in memory. Copying is deleted because the destructor
// frees the state, and the compiled code goes with it.
class TccMemoryModule {
public:
    explicit TccMemoryModule(const std::string& source)
        : state_(tcc_new())
    {
        if (state_ == nullptr)
            throw std::runtime_error("tcc_new failed");
        // Diagnostics are appended to messages_. That member is constructed before this body runs,
        // so the callback's pointer is valid from the first message on.
        tcc_set_error_func(state_, &messages_, &TccMemoryModule::collect);
        tcc_set_options(state_, "-nostdlib");
        tcc_set_output_type(state_, TCC_OUTPUT_MEMORY);
        // On a compile or relocation error the state is freed here, because the destructor never
        // runs for a constructor that throws.
        if (tcc_compile_string(state_, source.c_str()) != 0 || tcc_relocate(state_, TCC_RELOCATE_AUTO) < 0) {
            const std::string text = messages_;
            tcc_delete(state_);
            throw std::runtime_error("TCC failed: " + text);
        }
    }
    TccMemoryModule(const TccMemoryModule&) = delete;
    TccMemoryModule& operator=(const TccMemoryModule&) = delete;
    ~TccMemoryModule() { tcc_delete(state_); }

    template <typename F>
    F function(const std::string& name) const
    {
        void* address = tcc_get_symbol(state_, name.c_str());
        if (address == nullptr)
            throw std::runtime_error("symbol not found: " + name);
        // The address is cast without any check, so F must match the real signature of the
        // generated function.
        return reinterpret_cast<F>(address);
    }

private:
    static void collect(void* opaque, const char* message)
    {
        auto* text = static_cast<std::string*>(opaque);
        *text += message;
        *text += '\n';
    }

    TCCState* state_;
    std::string messages_;
};

} // namespace tolmo::test
