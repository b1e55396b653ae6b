// Sees every access to a few pages of test memory, as it happens: the pages
// stay inaccessible, each access faults, is recorded and let through once
// (the pages open while the processor steps over that one instruction).
// Shows reads that leave no trace in memory, and what held when they came.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace sev_testing {

class AccessWatch {
public:
    explicit AccessWatch(size_t pages);
    ~AccessWatch();
    AccessWatch(const AccessWatch&) = delete;
    AccessWatch& operator=(const AccessWatch&) = delete;

    uint8_t* base() const { return base_; }
    uint64_t address() const { return reinterpret_cast<uint64_t>(base_); }
    // Fills the pages without being seen.
    void write(size_t offset, const void* data, size_t len);
    // The address of each access, in order (one per instruction that
    // touched the pages).
    std::vector<uint64_t> accesses;
    // Called at each access, before it is let through.
    std::function<void(uint64_t address)> on_access;

private:
    uint8_t* base_;
    size_t len_;
};

}  // namespace sev_testing
