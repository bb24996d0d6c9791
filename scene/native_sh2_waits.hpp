#pragma once

#include <exception>

namespace tolmo::nativegen_sh2 {

// Thrown by the master command driver's runs when a command reaches a point where it would wait for
// the 68K or the DMA; the driver catches them, records where the command stands and returns to the
// 68K's COMM read.
class NativeSh2DmaYield : public std::exception {
public:
    const char* what() const noexcept override { return "native SH2 yielded while waiting for DMAC completion"; }
};

class NativeSh2DreqYield : public std::exception {
public:
    const char* what() const noexcept override { return "native SH2 yielded while waiting for MARS DREQ"; }
};

class NativeSh2Comm6Yield : public std::exception {
public:
    const char* what() const noexcept override { return "native SH2 yielded while waiting for COMM6"; }
};

}  // namespace tolmo::nativegen_sh2
