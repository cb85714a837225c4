#include "core/sdk_engine/installed_engine.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "core/home/protected_home.hpp"
#include "core/payload/side_by_side.hpp"
#include "zelk/common/crypto.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::bridge::sdk_engine {

namespace {

using protected_files::ProtectedPayload;
using Kind = EngineError::Kind;

std::unexpected<EngineError> refuse(EngineError e) { return std::unexpected(std::move(e)); }

constexpr std::string_view kStopped = "native operation unavailable";

// Fills `out` from the file at `offset` with positioned reads of at most 64 KiB, checking for a
// stop before each read; positioned reads leave the held descriptor's offset alone, so several
// threads may read the same or different members at once. A read of zero bytes before the end is
// the file shrinking under us.
IoResult<void> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out, const StopCheck& stop) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (auto t = stop.tick(); !t) return t;
    const std::size_t want = std::min(kReadChunk, out.size() - done);
    const ssize_t n = ::pread(fd, out.data() + done, want, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last_os());
    }
    if (n == 0) return fail(IoError::bare(ErrorKind::UnexpectedEof));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Reads exactly `size` bytes from the start of the file, a buffer's worth (at most 64 KiB) at a
// time, handing each piece to `sink`.
template <class Sink>
IoResult<void> read_exactly(int fd, std::uint64_t size, const StopCheck& stop, std::span<std::uint8_t> buffer,
                            Sink&& sink) {
  for (std::uint64_t done = 0; done < size;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
    if (auto r = read_at(fd, done, buffer.first(want), stop); !r) return r;
    sink(buffer.first(want));
    done += want;
  }
  return {};
}

// Hashes files one after another on one thread with one digest context and one read buffer, so
// that thousands of small files do not each set up their own.
class FileHasher {
 public:
  EngineResult<std::string> hash(int fd, std::uint64_t size, const StopCheck& stop) {
    if (size > 0) {
      if (buffer_.empty()) buffer_.resize(kReadChunk);
      auto read = read_exactly(fd, size, stop, buffer_,
                               [&](std::span<const std::uint8_t> chunk) { hasher_.update(chunk); });
      if (!read) return failed(read.error());
    }
    return common::hex_encode(hasher_.finish());
  }

 private:
  std::unexpected<EngineError> failed(const IoError& error) {
    (void)hasher_.finish();  // starts the context over for the next file
    return refuse(engine_error(error));
  }

  common::Sha256 hasher_;
  std::vector<std::uint8_t> buffer_;
};

bool is_format_character(char32_t c) noexcept {
  static constexpr std::pair<char32_t, char32_t> ranges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  return std::any_of(std::begin(ranges), std::end(ranges),
                     [c](const auto& r) { return c >= r.first && c <= r.second; });
}

bool shown_as_question_mark(char32_t c) noexcept {
  const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  return control || c == common::kReplacementCharacter || is_format_character(c);
}

// Opening thousands of files grows the process's descriptor table step by step (it doubles), and
// in a process with several threads each step waits until every processor has passed a quiescent
// point, tens of milliseconds on a busy machine. One descriptor placed beyond what the files will
// need grows it once, before any file is opened, and is closed again at once. A failure (a low
// descriptor limit, say) only loses the shortcut: the opens then meet the limit as they would.
void reserve_descriptors(std::size_t files) {
  const int probe = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (probe < 0) return;
  // Descriptors are handed out lowest first, so `probe` is about how many are open now.
  const std::size_t want = static_cast<std::size_t>(probe) + files + 16;
  if (want <= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    const int far = ::fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(want));
    if (far >= 0) ::close(far);
  }
  ::close(probe);
}

// The per-file checks before hashing (open, stamp, size and mode) of one proof entry: the
// descriptor to hash, held by the payload, or the entry's error.
EngineResult<int> open_file(ProtectedPayload& browser, const EngineFile& entry, const StopCheck& stop) {
  if (stop.stopped()) return refuse(Kind::TimedOut);
  if (auto m = browser.open_member(entry.path); !m) return refuse(file_error(m.error()));
  // Judged from the stamp the descriptor gave as it was opened, never from the name again.
  auto stamp = browser.recorded_stamp(entry.path);
  if (!stamp) return refuse(file_error(stamp.error()));
  if (entry.size > kMaxEngineFileSize) return refuse(Kind::ProofUnverified);
  // An entry without a mode never matches (the proof rules refused it already).
  if (stamp->size != entry.size || !entry.mode || stamp->permissions != entry.mode) return refuse(Kind::FileMismatch);
  auto fd = browser.member(entry.path);
  if (!fd) return refuse(engine_error(fd.error()));
  return *fd;
}

// Each proof entry's outcome, in proof order: its digest, or the error of its checks or its hash.
// Entries after the first failure in proof order may be left unchecked (ProofUnverified).
using Outcomes = std::vector<EngineResult<std::string>>;

// One thread: entry by entry in proof order, each opened, checked and hashed before the next, up
// to the first failure.
Outcomes check_in_order(ProtectedPayload& browser, const Inventory& proof, const StopCheck& stop) {
  Outcomes out(proof.files.size(), refuse(Kind::ProofUnverified));
  FileHasher hasher;
  for (std::size_t i = 0; i < proof.files.size(); ++i) {
    const EngineFile& entry = proof.files[i];
    auto fd = open_file(browser, entry, stop);
    if (fd) out[i] = hasher.hash(*fd, entry.size, stop);
    else out[i] = std::unexpected(fd.error());
    if (!out[i] || *out[i] != entry.sha256) break;
  }
  return out;
}

// The checks of `open_file` on a file opened without being recorded (any thread may run them).
EngineResult<protected_files::LooseMember> open_loose_file(const ProtectedPayload& browser, const EngineFile& entry,
                                                           const StopCheck& stop) {
  if (stop.stopped()) return refuse(Kind::TimedOut);
  auto opened = browser.open_loose_member(entry.path);
  if (!opened) return refuse(file_error(opened.error()));
  // Judged from the stamp the descriptor just gave, never from the name again.
  const auto* stamp = &opened->stamp;
  if (entry.size > kMaxEngineFileSize) return refuse(Kind::ProofUnverified);
  // An entry without a mode never matches (the proof rules refused it already).
  if (stamp->size != entry.size || !entry.mode || stamp->permissions != entry.mode) return refuse(Kind::FileMismatch);
  return std::move(*opened);
}

// Several threads, this one among them: each takes the next entry, largest first, and opens,
// checks and hashes it, so the largest file is being hashed while the others are still opened,
// and the small files' opens are shared out as well. The opened files are recorded in the payload
// afterwards, in proof order, on this thread. The outcomes are judged in proof order, so the first
// failing file is reported whichever thread met it; once an entry fails, entries after it in proof
// order are no longer started.
Outcomes check_side_by_side(ProtectedPayload& browser, const Inventory& proof, const StopCheck& stop,
                            unsigned threads) {
  const std::size_t count = proof.files.size();
  Outcomes out(count, refuse(Kind::ProofUnverified));
  std::vector<std::optional<protected_files::LooseMember>> opened(count);
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return proof.files[a].size > proof.files[b].size; });

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{count};
  const ProtectedPayload& payload = browser;  // only read while the threads run
  auto work = [&] {
    FileHasher hasher;
    while (true) {
      const std::size_t at = next.fetch_add(1);
      if (at >= count) return;
      const std::size_t i = order[at];
      if (i > first_failure.load()) continue;
      const EngineFile& entry = proof.files[i];
      auto file = open_loose_file(payload, entry, stop);
      if (file) {
        out[i] = hasher.hash(file->fd.get(), entry.size, stop);
        opened[i].emplace(std::move(*file));
      } else {
        out[i] = std::unexpected(file.error());
      }
      if (!out[i] || *out[i] != entry.sha256) {
        std::size_t seen = first_failure.load();
        while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }  // joins
  for (std::size_t i = 0; i < count; ++i) {
    if (opened[i]) browser.adopt_member(proof.files[i].path, std::move(*opened[i]));
  }
  return out;
}

}  // namespace

// --- errors -------------------------------------------------------------------------------------

EngineError EngineError::unexpected_file(std::string_view raw_name) {
  return EngineError(Kind::UnexpectedFile, sanitised_name(raw_name));
}

std::string EngineError::message() const {
  switch (kind_) {
    case Kind::InvalidInventory: return "Runtime returned an invalid browser inventory.";
    case Kind::NoDefaultEngine: return "No default Zelk Browser engine is installed.";
    case Kind::MultipleDefaults: return "Runtime returned more than one default engine.";
    case Kind::ReleaseMismatch: return "The default engine does not match the requested release.";
    case Kind::ProofUnverified: return "The installed engine proof could not be verified.";
    case Kind::FileMismatch: return "An installed engine file does not match its signed proof.";
    case Kind::UnexpectedFile:
      return "The engine folder has an unexpected file (" + name_ + "); repair or reinstall the engine.";
    case Kind::TimedOut: return "Native engine verification timed out.";
  }
  return "The installed engine proof could not be verified.";
}

EngineError engine_error(const IoError& error) {
  return error.kind() == ErrorKind::TimedOut ? Kind::TimedOut : Kind::ProofUnverified;
}

EngineError file_error(const IoError& error) {
  return error.kind() == ErrorKind::NotFound ? EngineError(Kind::FileMismatch) : engine_error(error);
}

EngineError namespace_error(const protected_files::NamespaceFailure& failure) {
  if (failure.difference) {
    using D = protected_files::NamespaceDifference::Kind;
    if (failure.difference->kind == D::Unexpected) return EngineError::unexpected_file(failure.difference->name);
    return Kind::FileMismatch;
  }
  return engine_error(failure.error);
}

IoResult<void> StopCheck::tick() const {
  if (stopped()) return fail(IoError::fixed(ErrorKind::TimedOut, kStopped));
  return {};
}

// --- reading and hashing ------------------------------------------------------------------------

IoResult<std::vector<std::uint8_t>> read_member(const ProtectedPayload& payload, std::string_view name,
                                                std::size_t limit, const StopCheck& stop) {
  auto fd = payload.member(name);
  if (!fd) return fail(IoError::bare(ErrorKind::PermissionDenied));
  auto stamp = payload.file_stamp(name);
  if (!stamp) return fail(stamp.error());
  if (stamp->size < 1 || stamp->size > limit) return fail(IoError::bare(ErrorKind::PermissionDenied));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(stamp->size));
  std::vector<std::uint8_t> buffer(std::min<std::size_t>(kReadChunk, static_cast<std::size_t>(stamp->size)));
  auto read = read_exactly(*fd, stamp->size, stop, buffer,
                           [&](std::span<const std::uint8_t> chunk) { bytes.insert(bytes.end(), chunk.begin(), chunk.end()); });
  if (!read) {
    if (read.error().kind() == ErrorKind::UnexpectedEof) return fail(IoError::bare(ErrorKind::PermissionDenied));
    return fail(read.error());
  }
  return bytes;
}

EngineResult<std::string> hash_file(int fd, std::uint64_t size, const StopCheck& stop) {
  return FileHasher().hash(fd, size, stop);
}

// --- proof rules --------------------------------------------------------------------------------

EngineResult<void> validate_inventory(const Inventory& proof, const BrowserWire& engine,
                                      const ReleaseTarget& target, std::string_view manifest_sha256) {
  const auto no = refuse(Kind::ProofUnverified);
  if (proof.schema != kInventorySchema || proof.proof_revision != kProofRevision) return no;
  if (proof.version != engine.version || proof.chromium != engine.chromium || proof.target != engine.target) return no;
  if (proof.release_manifest_sha256 != manifest_sha256) return no;
  if (proof.archive.file != target.file || proof.archive.size != target.size || proof.archive.sha256 != target.sha256) {
    return no;
  }
  if (proof.archive.size < 1 || proof.archive.size > kMaxArchiveSize) return no;
  if (proof.binary != target.binary || !portable_rel_path(proof.binary)) return no;
  if (proof.files.empty() || proof.directories.size() + proof.files.size() > kMaxProofEntries) return no;

  std::set<std::string_view> directories;
  for (const std::string& dir : proof.directories) {
    if (!portable_rel_path(dir)) return no;
    if (!directories.empty() && !(*directories.rbegin() < std::string_view(dir))) return no;
    directories.insert(dir);
  }
  // Every parent directory of a file must be listed; the failure is the same whichever file
  // shows it first, so each file's parents are looked up as it is checked.
  const auto parents_listed = [&](std::string_view path) {
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (!directories.contains(path.substr(0, slash))) return false;
    }
    return true;
  };
  std::uint64_t total = 0;
  const EngineFile* previous = nullptr;
  for (const EngineFile& file : proof.files) {
    if (!portable_rel_path(file.path)) return no;
    if (previous != nullptr && !(previous->path < file.path)) return no;
    previous = &file;
    if (!common::is_hex_text(file.sha256, 64, common::HexCase::lower)) return no;
    if (file.size > kMaxEngineFileSize) return no;
    if (file.mode && *file.mode > 0777) return no;
    if (directories.contains(file.path)) return no;
    if (!file.mode) return no;
    if (!parents_listed(file.path)) return no;
    if (total > std::numeric_limits<std::uint64_t>::max() - file.size) return no;
    total += file.size;
  }
  if (total > kMaxEngineTotalSize) return no;
  if (target.binary_sha256) {
    const auto binary = std::find_if(proof.files.begin(), proof.files.end(),
                                     [&](const EngineFile& f) { return f.path == proof.binary; });
    if (binary == proof.files.end() || binary->sha256 != *target.binary_sha256) return no;
  }
  return {};
}

std::optional<std::string> clean_absolute(std::string_view text) {
  if (text.empty() || text.size() > kMaxCleanPathBytes || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  auto cleaned = protected_files::clean_absolute(text);
  if (!cleaned) return std::nullopt;
  return std::move(*cleaned);
}

std::vector<std::string> parent_dirs(std::string_view path) {
  std::vector<std::string> out;
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    out.emplace_back(path.substr(0, slash));
  }
  return out;
}

std::string sanitised_name(std::string_view raw) {
  constexpr std::size_t kMaxChars = 64;
  constexpr std::size_t kMaxBytes = 96;
  const std::string text = common::to_utf8_lossy(raw);
  std::string out;
  std::size_t chars = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto step = common::decode_utf8_step(rest);
    std::string shown;
    if (shown_as_question_mark(step.value)) shown = "?";
    else shown = std::string(rest.substr(0, step.length));
    if (chars == kMaxChars || out.size() + shown.size() > kMaxBytes) return out + "...";
    out += shown;
    ++chars;
    rest.remove_prefix(step.length);
  }
  return out;
}

// --- the whole proof ----------------------------------------------------------------------------

EngineResult<VerifiedEngine> verify_engine(BrowserWire engine, std::string_view folder, const StopCheck& stop,
                                           HashWorkers workers) {
  using Bytes = std::vector<std::uint8_t>;
  if (stop.stopped()) return refuse(Kind::TimedOut);
  const std::string root(folder);

  auto provenance = ProtectedPayload::open(root + "/" + std::string(kProvenanceFolder));
  if (!provenance) return refuse(engine_error(provenance.error()));
  for (auto name : {kManifestName, kSumsName, kSumsSignatureName, kInventoryName, kInventorySignatureName}) {
    if (auto m = provenance->open_member(name); !m) return refuse(engine_error(m.error()));
  }
  // A sixth entry beside the proofs is a proof that cannot be trusted, not a stray engine file.
  if (auto walk = provenance->assert_namespace(); !walk) return refuse(engine_error(walk.error()));

  auto read = [&](std::string_view name, std::size_t limit) -> EngineResult<Bytes> {
    auto bytes = read_member(*provenance, name, limit, stop);
    if (!bytes) return refuse(engine_error(bytes.error()));
    return std::move(*bytes);
  };
  auto manifest_bytes = read(kManifestName, kMaxManifestBytes);
  if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
  auto sums_bytes = read(kSumsName, kMaxSumsBytes);
  if (!sums_bytes) return std::unexpected(sums_bytes.error());
  auto sums_signature = read(kSumsSignatureName, kMaxSignatureBytes);
  if (!sums_signature) return std::unexpected(sums_signature.error());

  const auto text = [](const Bytes& b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); };
  if (!verify_minisign(*sums_bytes, text(*sums_signature), std::nullopt)) return refuse(Kind::ProofUnverified);
  const auto sums = parse_sums(*sums_bytes);
  if (!sums) return refuse(Kind::ProofUnverified);
  const std::string manifest_sha256 = hex_sha256(*manifest_bytes);
  const auto manifest_sum = sums->find(std::string(kManifestName));
  if (manifest_sum == sums->end() || manifest_sum->second != manifest_sha256) return refuse(Kind::ProofUnverified);

  auto manifest = parse_json(*manifest_bytes);
  if (!manifest) return refuse(Kind::ProofUnverified);
  const auto target = release_target(*manifest, engine.version, engine.chromium, engine.target);
  if (!target) return refuse(Kind::ProofUnverified);
  const auto archive_sum = sums->find(target->file);
  if (archive_sum == sums->end() || archive_sum->second != target->sha256) return refuse(Kind::ProofUnverified);

  auto inventory_bytes = read(kInventoryName, kMaxInventoryBytes);
  if (!inventory_bytes) return std::unexpected(inventory_bytes.error());
  auto inventory_signature = read(kInventorySignatureName, kMaxSignatureBytes);
  if (!inventory_signature) return std::unexpected(inventory_signature.error());
  const std::string comment = std::string(kInventorySchema) + " " + engine.version + " " + engine.target + " revision " +
                              std::to_string(kProofRevision);
  if (!verify_minisign(*inventory_bytes, text(*inventory_signature), comment)) return refuse(Kind::ProofUnverified);
  auto proof = read_inventory(*inventory_bytes);
  if (!proof) return refuse(Kind::ProofUnverified);
  if (auto v = validate_inventory(*proof, engine, *target, manifest_sha256); !v) return std::unexpected(v.error());

  auto browser = ProtectedPayload::open(root + "/" + std::string(kBrowserFolder));
  if (!browser) return refuse(engine_error(browser.error()));
  for (const std::string& dir : proof->directories) {
    if (stop.stopped()) return refuse(Kind::TimedOut);
    if (auto d = browser->open_directory(dir); !d) return refuse(engine_error(d.error()));
  }

  // With one thread the files are checked in proof order on this thread alone.
  const unsigned threads =
      static_cast<unsigned>(std::min<std::size_t>(std::max(workers.count, 1u), proof->files.size()));
  reserve_descriptors(proof->files.size());
  const Outcomes outcomes =
      threads > 1 ? check_side_by_side(*browser, *proof, stop, threads) : check_in_order(*browser, *proof, stop);
  // Judged in proof order: the first entry whose checks or digest fail decides, as when checking
  // file by file.
  std::uint64_t total = 0;
  bool binary_seen = false;
  for (std::size_t i = 0; i < proof->files.size(); ++i) {
    const EngineFile& entry = proof->files[i];
    if (!outcomes[i]) return std::unexpected(outcomes[i].error());
    if (*outcomes[i] != entry.sha256) return refuse(Kind::FileMismatch);
    if (total > std::numeric_limits<std::uint64_t>::max() - entry.size) return refuse(Kind::ProofUnverified);
    total += entry.size;
    binary_seen = binary_seen || entry.path == proof->binary;
  }
  if (total > kMaxEngineTotalSize || !binary_seen || engine.size_bytes < total) return refuse(Kind::ProofUnverified);

  // The checks after hashing only read, so they are shared out over as many threads.
  if (auto walk = browser->assert_namespace_naming(threads); !walk) return refuse(namespace_error(walk.error()));
  const auto located = protected_files::first_failure_side_by_side(
      proof->directories.size(), threads, 1,
      [&](std::size_t i) { return browser->assert_directory_locator(proof->directories[i]); });
  if (!located) return refuse(engine_error(located.error()));
  if (auto walk = provenance->assert_namespace_naming(); !walk) return refuse(namespace_error(walk.error()));
  if (root + "/" + std::string(kBrowserFolder) + "/" + proof->binary != engine.executable) {
    return refuse(Kind::ProofUnverified);
  }
  return VerifiedEngine(std::move(engine), std::move(*browser), std::move(*provenance));
}

EngineResult<void> VerifiedEngine::assert_current() const {
  if (auto walk = browser_payload_.assert_namespace_naming(); !walk) return refuse(namespace_error(walk.error()));
  if (auto walk = provenance_payload_.assert_namespace_naming(); !walk) return refuse(namespace_error(walk.error()));
  return {};
}

}  // namespace zelk::bridge::sdk_engine
