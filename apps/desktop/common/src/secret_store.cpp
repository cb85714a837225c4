#include "zelk/common/secret_store.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include "zelk/common/files.hpp"

namespace zelk::common::secret_store {
namespace {

// Wipes a buffer on every way out of the scope that holds it.
struct WipeOnExit {
    std::vector<std::uint8_t>& bytes;
    ~WipeOnExit() { secure_zero(bytes.data(), bytes.size()); }
};

}  // namespace

Bytes encode(std::span<const std::uint8_t> payload) {
    // Sized once: growing would leave copies of the payload in freed memory.
    Bytes record;
    record.reserve(kMagic.size() + 1 + payload.size());
    record.append(byte_view(kMagic));
    record.push_back(kModePlain);
    record.append(payload);
    return record;
}

FileResult write(const SecretStore& store, std::string_view name,
                 std::span<const std::uint8_t> payload) {
    return write(store, name, payload, system_random());
}

FileResult write(const SecretStore& store, std::string_view name,
                 std::span<const std::uint8_t> payload, RandomSource& random) {
    Bytes record = encode(payload);
    return write_private_atomically(store.folder, name, record, *store.ops, random);
}

ReadOutcome read(const std::filesystem::path& folder, std::string_view name, std::size_t max_payload) {
    const std::filesystem::path path = folder / name;
    auto fail = [&](const std::error_code& ec) -> ReadOutcome {
        return Unreadable{"cannot read " + path.string() + ": " + error_text(ec)};
    };

    // The file itself is never a link, and it must be this user's own: a link or a file planted
    // by someone else would otherwise be taken for this program's private state.
    auto opened = open_read_nofollow(AT_FDCWD, path);
    if (!opened) {
        if (opened.error() == std::errc::no_such_file_or_directory) return Absent{};
        return fail(opened.error());
    }
    UniqueFd fd = std::move(*opened);
    auto st = stat_fd(fd.get());
    if (!st) return fail(st.error());
    if (st->st_uid != ::geteuid()) {
        return Unreadable{"cannot read " + path.string() + ": it belongs to another user (uid " +
                          std::to_string(st->st_uid) + ")"};
    }

    // Decided on the descriptor's size before anything is read: no record of this program comes
    // near the bound its owner gives, so a larger file is not one, whatever it holds.
    const std::size_t max_file = max_payload > std::numeric_limits<std::size_t>::max() - kMagic.size() - 1
                                     ? std::numeric_limits<std::size_t>::max()
                                     : kMagic.size() + 1 + max_payload;
    if (static_cast<std::uintmax_t>(st->st_size) > max_file) {
        return Unreadable{"cannot read " + path.string() + ": it holds " + std::to_string(st->st_size) +
                          " bytes, more than the " + std::to_string(max_file) + " this file can hold"};
    }
    auto raw = read_all(fd.get(), max_file);
    if (!raw) return fail(raw.error());
    WipeOnExit wipe_raw{*raw};

    if (raw->size() <= kMagic.size() ||
        !std::equal(kMagic.begin(), kMagic.end(), raw->begin())) {
        return Invalid{"not an Zelk secret store file"};
    }
    const std::uint8_t mode = (*raw)[kMagic.size()];
    if (mode == kModePlain) {
        return Payload{Bytes(std::span<const std::uint8_t>(*raw).subspan(kMagic.size() + 1))};
    }
    if (mode == kModeWindowsDpapi) {
        return Invalid{"this file was protected with Windows DPAPI and cannot be read on this system"};
    }
    return Invalid{"unknown protection scheme " + std::to_string(mode)};
}

}  // namespace zelk::common::secret_store
