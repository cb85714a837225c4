/*
 * Gives a test its own folder and small helpers to fill and inspect files in it. The constructor
 * makes a new path from the running test's name, and the destructor deletes the folder with its
 * contents, so a path taken from the object is of use only while the object lives.
 */
#include "support/scratch_dir.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zelk::test {

ScratchDir::ScratchDir() {
    static std::atomic<int> counter{0};
    std::filesystem::path root;
    // A variable that is set but empty counts as unset, and the compiled-in directory is used.
    if (const char* env = std::getenv("ZELK_TEST_BUILD_DIR"); env != nullptr && *env != '\0') {
        root = env;
    } else {
        root = ZELK_TEST_BUILD_DIR;
    }
    root /= "test-scratch";
    std::filesystem::create_directories(root);
    ::chmod(root.c_str(), 0700);

    std::string name = "case";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        name = std::string(info->test_suite_name()) + "." + info->name();
        // Parameterized tests have '/' in their names. Left in, it would mean nested folders, and
        // create_directory makes one level only.
        std::replace(name.begin(), name.end(), '/', '_');
    }
    // The process id separates test programs running at once and the counter separates objects
    // within one, as in Suite.Name-4711-0 and Suite.Name-4711-1.
    path_ = root / (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directory(path_);
    ::chmod(path_.c_str(), 0700);
}

ScratchDir::~ScratchDir() {
    // The error_code overload reports failure without throwing, as an exception leaving a
    // destructor would end the whole test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
    // The mask drops the file type bits, so a regular file's 0100600 comes back as 0600.
    return st.st_mode & 07777;
}

}  // namespace zelk::test
