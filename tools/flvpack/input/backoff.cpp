/*
 * Computes growing retry waits, each built on the last one returned, jitter included.
 */
#include "input/backoff.h"

#include <random>

namespace flvtool {

double Backoff::Next() {
    static thread_local std::mt19937 random(std::random_device{}());
    wait_ = wait_ == 0 ? policy_.firstSeconds : wait_ * policy_.factor;
    if (policy_.jitter > 0) {
        wait_ += wait_ * policy_.jitter * std::uniform_real_distribution<double>(0, 1)(random);
    }
    // Capping comes after jitter so the limit holds: 60 grows to at least 90, then returns to 60.
    if (wait_ > policy_.capSeconds) wait_ = policy_.capSeconds;
    return wait_;
}

}  // namespace flvtool
