// Helpers every test shares: driving the main loop, byte assertions, fds.
#ifndef VORLENZ_TEST_UTIL_H
#define VORLENZ_TEST_UTIL_H

#include <gtest/gtest.h>

#include <functional>
#include <string>

// Iterates the default main context until `done` holds.  `guard_s` is a hang
// guard, never a timing check: past it the test fails and false comes back.
// Generous: a loaded two-core machine under the sanitizers is many times
// slower than an idle one.
bool run_until(const std::function<bool()>& done, double guard_s = 240.0);

// "0B 05 00"
std::string hex(const std::string& bytes);

// Bytes from a list of values: bytes({0x0B, 0x05, 0x00}).
std::string bytes(std::initializer_list<int> values);

// Equal byte strings, or a failure that shows both in hex and where they part.
testing::AssertionResult same_bytes(const std::string& expected, const std::string& actual);
#define EXPECT_BYTES(expected, actual) EXPECT_TRUE(same_bytes((expected), (actual)))
#define ASSERT_BYTES(expected, actual) ASSERT_TRUE(same_bytes((expected), (actual)))

// Descriptors open in this process now (/proc/self/fd).
int count_open_fds();

#endif
