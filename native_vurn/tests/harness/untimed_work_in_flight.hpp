// A study's untimed work caught in flight: one unit of the timing gate held on a thread of its own
// until released, so a test can show that a timed step waits for it.
#pragma once

#include <atomic>
#include <thread>

#include "harness/timing_gate.hpp"

namespace vurn::testing {

class UntimedWorkInFlight {
public:
    // Returns once the unit is held.
    UntimedWorkInFlight() {
        while (!held_) std::this_thread::yield();
    }
    ~UntimedWorkInFlight() { release(); }
    UntimedWorkInFlight(const UntimedWorkInFlight&) = delete;
    UntimedWorkInFlight& operator=(const UntimedWorkInFlight&) = delete;

    // Lets the unit go and waits until it has.
    void release() {
        release_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> held_{false};
    std::atomic<bool> release_{false};
    std::jthread thread_{[this] {
        const UntimedUnit unit;
        held_ = true;
        while (!release_) std::this_thread::yield();
    }};
};

}  // namespace vurn::testing
