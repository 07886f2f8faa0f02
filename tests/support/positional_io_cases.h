// Positional reads and writes of the platform layer, the same cases on
// both platforms (platform_test on Linux, platform_win32_test under Wine):
// several threads writing disjoint ranges through one handle, as the
// parallel unpack does, and reads at offsets, also past the end.
// Included after a TempDir type and platform.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/platform.h"

namespace positional_io_cases {

inline std::uint8_t byte_at(std::uint64_t offset) { return static_cast<std::uint8_t>((offset * 131 + offset / 4099) & 0xFF); }

template <class Dir>
void threads_write_disjoint_ranges_of_one_handle() {
    Dir dir;
    const auto path = dir / "positional.bin";
    constexpr std::uint64_t PIECE = 64 * 1024 + 7;
    constexpr unsigned THREADS = 8, PIECES = 16;
    {
        auto file = launcher::platform::create_for_writing(path);
        ASSERT_TRUE(file) << file.error().chain();
        std::vector<std::thread> writers;
        // Thread t writes pieces t, t + THREADS, ...: from the back first, so
        // that writes land past the current end of the file.
        for (unsigned t = 0; t < THREADS; ++t) {
            writers.emplace_back([&, t] {
                for (unsigned k = PIECES; k-- > 0;) {
                    std::uint64_t at = (k * THREADS + t) * PIECE;
                    std::vector<std::uint8_t> bytes(PIECE);
                    for (std::uint64_t i = 0; i < PIECE; ++i) bytes[i] = byte_at(at + i);
                    auto written = launcher::platform::write_at(*file, at, bytes);
                    EXPECT_TRUE(written) << written.error().chain();
                }
            });
        }
        for (auto& writer : writers) writer.join();
    }
    const std::uint64_t size = PIECE * THREADS * PIECES;
    auto file = launcher::platform::open_for_reading(path);
    ASSERT_TRUE(file) << file.error().chain();
    auto measured = launcher::platform::file_size(*file);
    ASSERT_TRUE(measured);
    EXPECT_EQ(*measured, size);
    std::vector<std::uint8_t> all(size + 100);
    auto got = launcher::platform::read_at(*file, 0, all);
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, size);
    for (std::uint64_t i = 0; i < size; ++i) {
        if (all[i] != byte_at(i)) {
            ADD_FAILURE() << "byte " << i << " differs";
            break;
        }
    }
    std::vector<std::uint8_t> tail(1000);
    got = launcher::platform::read_at(*file, size - 10, tail);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 10u);
    got = launcher::platform::read_at(*file, size + 5, tail);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u);
    EXPECT_GE(launcher::platform::logical_processors(), 1u);
}

template <class Dir>
void failures_carry_the_system_text() {
    Dir dir;
    auto missing = launcher::platform::open_for_reading(dir / "missing.bin");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().chain().find("(os error "), std::string::npos) << missing.error().chain();
    auto nowhere = launcher::platform::create_for_writing(dir / "no-such-folder" / "f.bin");
    ASSERT_FALSE(nowhere);
    EXPECT_NE(nowhere.error().chain().find("(os error "), std::string::npos) << nowhere.error().chain();
}

// A punched range reads as zeros and the file keeps its size, every other
// byte as it was; where the volume cannot punch, the call fails and the file
// is as it was. Either way it says which (the cache's room rule follows it).
template <class Dir>
void a_punched_range_reads_as_zeros_or_the_file_stays() {
    Dir dir;
    const auto path = dir / "punched.bin";
    constexpr std::uint64_t SIZE = 1024 * 1024;
    constexpr std::uint64_t BEGIN = 256 * 1024, END = 768 * 1024;
    auto file = launcher::platform::create_for_writing(path);
    ASSERT_TRUE(file) << file.error().chain();
    std::vector<std::uint8_t> bytes(SIZE);
    for (std::uint64_t i = 0; i < SIZE; ++i) bytes[i] = static_cast<std::uint8_t>(byte_at(i) | 1);
    ASSERT_TRUE(launcher::platform::write_at(*file, 0, bytes));
    ASSERT_TRUE(launcher::platform::flush_to_disk(*file));
    const auto before = launcher::platform::allocated_size(*file);
    ASSERT_TRUE(before) << before.error().chain();
    const auto punched = launcher::platform::punch_hole(*file, BEGIN, END - BEGIN);
    ASSERT_TRUE(launcher::platform::flush_to_disk(*file));
    const auto after = launcher::platform::allocated_size(*file);
    ASSERT_TRUE(after) << after.error().chain();
    std::printf("[ measure ] punch: %s; allocated %llu bytes before, %llu after\n",
                punched ? "done" : punched.error().chain().c_str(), static_cast<unsigned long long>(*before),
                static_cast<unsigned long long>(*after));
    auto measured = launcher::platform::file_size(*file);
    ASSERT_TRUE(measured);
    EXPECT_EQ(*measured, SIZE);
    std::vector<std::uint8_t> all(SIZE);
    auto reader = launcher::platform::open_for_reading(path);
    ASSERT_TRUE(reader);
    ASSERT_EQ(launcher::platform::read_at(*reader, 0, all).value_or(0), SIZE);
    for (std::uint64_t i = 0; i < SIZE; ++i) {
        const bool hole = punched && i >= BEGIN && i < END;
        if (all[i] != (hole ? 0 : bytes[i])) {
            ADD_FAILURE() << "byte " << i << (hole ? " is not zero" : " changed");
            break;
        }
    }
}

}  // namespace positional_io_cases
