// The secret store file: the record format of every private state file of the desktop program
// (the 8 bytes "ZELKSEC1", one protection-mode byte, the payload), its writer, which puts one file
// in place atomically inside a private folder, and its reader, which tells an absent file from an
// unreadable or a foreign one. It must not parse or validate payloads (each owner decides its
// own), keep any state between calls, take locks, or delete store files (their owners do).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelk/common/private_write.hpp"
#include "zelk/common/random.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::common::secret_store {

// Payload and record bytes: secrets, wiped when the buffer is freed.
using Bytes = SecretBuffer;

inline constexpr std::string_view kMagic = "ZELKSEC1";
inline constexpr std::uint8_t kModePlain = 0;
inline constexpr std::uint8_t kModeWindowsDpapi = 1;

// A private folder and the file operations every write goes through. No other state, no lock:
// callers that need ordering serialise their writes themselves.
struct SecretStore {
    std::filesystem::path folder;
    std::shared_ptr<FileOps> ops;

    static SecretStore on_disk(std::filesystem::path folder) {
        return SecretStore{std::move(folder), real_file_ops()};
    }
};

// The record: the magic, the mode byte 0 (the payload is stored unchanged on this platform; its
// privacy comes from the folder and file modes), the payload.
Bytes encode(std::span<const std::uint8_t> payload);

// Atomically replaces `name` in the store folder with a record holding `payload`
// (write_private_atomically through `store.ops`). The random source names the temporary file; the
// first form uses the system's.
FileResult write(const SecretStore& store, std::string_view name,
                 std::span<const std::uint8_t> payload);
FileResult write(const SecretStore& store, std::string_view name,
                 std::span<const std::uint8_t> payload, RandomSource& random);

// Outcomes of read. Unreadable is an input/output problem; Invalid is a file that exists but is
// not a readable secret store file (a damaged or foreign file).
struct Absent {};
struct Payload {
    Bytes bytes;
};
struct Unreadable {
    std::string text;
};
struct Invalid {
    std::string text;
};
using ReadOutcome = std::variant<Absent, Payload, Unreadable, Invalid>;

// Reads `folder`/`name` whole. The file is opened without following a link and must belong to
// this user (else unreadable: "cannot read {path}: it belongs to another user (uid N)"). A file
// whose payload could be larger than `max_payload` (the most its owner's record can hold, a
// constant beside that record) is unreadable at once, decided on the descriptor's size before
// anything is read: "cannot read {path}: it holds N bytes, more than the M this file can hold".
// Never changes the file. Texts: "cannot read {path}: {os error}",
// "not an Zelk secret store file", "this file was protected with Windows DPAPI and cannot be read
// on this system", "unknown protection scheme {mode in decimal}".
ReadOutcome read(const std::filesystem::path& folder, std::string_view name, std::size_t max_payload);

}  // namespace zelk::common::secret_store
