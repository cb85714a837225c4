// Private scratch folders for tests, under the build tree rather than /tmp: the sticky,
// world-writable /tmp would make every privacy check on an ancestor fail, and it is shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::test {

class ScratchDir {
public:
    // A fresh, empty folder with mode 0700, named after the running test.
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::vector<std::uint8_t> bytes_of(std::string_view text);
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, std::string_view text);
// Names of the entries of a folder, sorted.
std::vector<std::string> entries(const std::filesystem::path& folder);
// Permission bits (07777) of a path, not following a link.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace zelk::test
