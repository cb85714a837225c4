// Installed engine verification: proves that an engine folder on disk is exactly the release that
// was signed. The release manifest and checksum list are checked with the release key, the
// installed-files proof is checked with the release key and tied to the engine the daemon named,
// every directory and file of the proof is opened without following links, measured and hashed,
// and both folders must hold nothing else. The files stay open in `VerifiedEngine`, so what was
// checked is what the caller uses, and it can be re-checked (stamps, not hashes) before each use.
// Nothing here writes, repairs or deletes; every failure is one `EngineError` whose text never
// carries an operating-system detail.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/io_error.hpp"
#include "core/payload/protected_payload.hpp"
#include "core/sdk_engine/engine_proofs.hpp"
#include "core/sdk_engine/engine_records.hpp"
#include "zelk/common/clock.hpp"

namespace zelk::bridge::sdk_engine {

inline constexpr std::string_view kProvenanceFolder = ".provenance";
inline constexpr std::string_view kBrowserFolder = "browser";
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kSumsName = "SHA256SUMS.txt";
inline constexpr std::string_view kSumsSignatureName = "SHA256SUMS.txt.minisig";
inline constexpr std::string_view kInventoryName = "installed-files.json";
inline constexpr std::string_view kInventorySignatureName = "installed-files.json.minisig";
inline constexpr std::string_view kInventorySchema = "zelk-engine-installed-files/v1";
inline constexpr std::uint32_t kProofRevision = 1;

inline constexpr std::size_t kMaxManifestBytes = 524288;
inline constexpr std::size_t kMaxSumsBytes = 131072;
inline constexpr std::size_t kMaxSignatureBytes = 8192;
inline constexpr std::size_t kMaxInventoryBytes = 1048576;
inline constexpr std::size_t kMaxProofEntries = 4096;
inline constexpr std::uint64_t kMaxEngineFileSize = 4294967296ull;    // 4 GiB
inline constexpr std::uint64_t kMaxEngineTotalSize = 8589934592ull;   // 8 GiB
inline constexpr std::size_t kReadChunk = 65536;
inline constexpr std::size_t kMaxCleanPathBytes = 4096;

class EngineError {
 public:
  enum class Kind : std::uint8_t {
    InvalidInventory,
    NoDefaultEngine,
    MultipleDefaults,
    ReleaseMismatch,
    ProofUnverified,
    FileMismatch,
    UnexpectedFile,
    TimedOut,
  };

  EngineError(Kind kind) : kind_(kind) {}  // NOLINT: a kind is an error
  // An unexpected entry, named by its sanitised name.
  static EngineError unexpected_file(std::string_view raw_name);

  Kind kind() const noexcept { return kind_; }
  // The sanitised name of an unexpected file (empty for every other kind).
  const std::string& name() const noexcept { return name_; }
  std::string message() const;
  bool operator==(const EngineError&) const = default;

 private:
  EngineError(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
  Kind kind_;
  std::string name_;
};

template <class T>
using EngineResult = std::expected<T, EngineError>;

// When a verification must stop: the caller's cancel flag is set or its deadline is reached.
struct StopCheck {
  std::chrono::steady_clock::time_point deadline;
  const std::atomic<bool>& cancel;
  const common::MonotonicClock& clock = common::system_monotonic_clock();

  bool stopped() const { return cancel.load(std::memory_order_relaxed) || clock.now() >= deadline; }
  // An I/O error of the timed-out kind when stopped.
  IoResult<void> tick() const;
};

// How many threads may hash the engine's files at once (the calling thread counts as one). One
// hashes the files in proof order on the calling thread.
struct HashWorkers {
  unsigned count = 1;
};

class VerifiedEngine {
 public:
  VerifiedEngine(VerifiedEngine&&) noexcept = default;
  VerifiedEngine& operator=(VerifiedEngine&&) noexcept = default;

  const BrowserWire& engine_record() const noexcept { return engine_record_; }
  const protected_files::ProtectedPayload& browser_payload() const noexcept { return browser_payload_; }
  const protected_files::ProtectedPayload& provenance_payload() const noexcept { return provenance_payload_; }

  // Both folders still hold exactly the verified entries, unchanged since they were stamped.
  EngineResult<void> assert_current() const;

 private:
  friend EngineResult<VerifiedEngine> verify_engine(BrowserWire, std::string_view, const StopCheck&, HashWorkers);
  VerifiedEngine(BrowserWire engine, protected_files::ProtectedPayload browser,
                 protected_files::ProtectedPayload provenance)
      : engine_record_(std::move(engine)),
        browser_payload_(std::move(browser)),
        provenance_payload_(std::move(provenance)) {}

  BrowserWire engine_record_;
  protected_files::ProtectedPayload browser_payload_;
  protected_files::ProtectedPayload provenance_payload_;
};

// Proves the engine folder (a clean absolute path) against the engine the daemon reported, whose
// fields the caller has already checked.
EngineResult<VerifiedEngine> verify_engine(BrowserWire engine, std::string_view folder, const StopCheck& stop,
                                           HashWorkers workers = {});

// Timed-out becomes TimedOut, every other error ProofUnverified.
EngineError engine_error(const IoError& error);
// For opening or measuring an engine file: not-found becomes FileMismatch, else engine_error.
EngineError file_error(const IoError& error);
// A failed namespace check: an unexpected name, a missing name, or only an error.
EngineError namespace_error(const protected_files::NamespaceFailure& failure);

// One opened proof file of the payload, read whole: 1 to `limit` bytes of its fresh stamp.
IoResult<std::vector<std::uint8_t>> read_member(const protected_files::ProtectedPayload& payload,
                                                std::string_view name, std::size_t limit, const StopCheck& stop);
// SHA-256 of the first `size` bytes of an opened file, as 64 lowercase hex digits.
EngineResult<std::string> hash_file(int fd, std::uint64_t size, const StopCheck& stop);

// The rules of the installed-files proof against the engine, its release target and the digest of
// its release manifest.
EngineResult<void> validate_inventory(const Inventory& proof, const BrowserWire& engine,
                                      const ReleaseTarget& target, std::string_view manifest_sha256);

// The text when it is already a clean absolute path of 1 to 4096 bytes without NUL.
std::optional<std::string> clean_absolute(std::string_view text);
// The parent directories of a relative path, shortest first: a/b/c gives a and a/b.
std::vector<std::string> parent_dirs(std::string_view path);
// An entry name fit for a message: control and format characters and U+FFFD shown as "?", at most
// 64 characters and 96 bytes, else cut and followed by "...".
std::string sanitised_name(std::string_view raw);

}  // namespace zelk::bridge::sdk_engine
