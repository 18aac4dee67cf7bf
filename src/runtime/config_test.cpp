/*
 * Checks the defaults and the thread count resolution on local records, leaving the global one
 * untouched.
 */
#include "runtime/config.hpp"

#include <gtest/gtest.h>

#include <thread>

TEST(Config, DefaultsAndEffectiveThreadCount) {
    const Config defaults;
    EXPECT_FALSE(defaults.use_single_precision);
    EXPECT_EQ(defaults.compute_max_thread_count, 0u);
    EXPECT_DOUBLE_EQ(defaults.unitary_check_precision, 1e-6);

    const unsigned hardware = std::thread::hardware_concurrency();
    EXPECT_EQ(hardware_thread_count(), hardware);
    EXPECT_EQ(effective_thread_count(defaults), hardware == 0 ? 1u : hardware);
    // A nonzero setting is returned as is, even where the hardware has fewer threads.
    Config three;
    three.compute_max_thread_count = 3;
    EXPECT_EQ(effective_thread_count(three), 3u);
}
