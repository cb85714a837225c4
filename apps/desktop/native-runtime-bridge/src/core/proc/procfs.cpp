/*
 * Turns /proc entries and executable images, reached through descriptors, into strictly checked
 * values. Text passes from an opened descriptor through read_file, which limits both size and
 * time, into parsers that refuse input not in the one expected form. For an image, a caller first
 * takes a stamp from fstat and then asks for the digest, which is accepted only if the descriptor
 * still gives that same stamp. The state kept between calls is a mutex-guarded cache of digests
 * keyed by stamp.
 */
#include "core/proc/procfs.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zelk/common/utf8.hpp"
#include "zelk/common/uuid.hpp"

namespace zelk::bridge::proc {
namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kDigestChunk = 65536;
constexpr std::string_view kDeleted = " (deleted)";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The form is checked before from_chars, which by itself would take "007" as 7 and stop quietly at
// trailing text. Range is left to from_chars: "4294967296" is all digits but does not fit 32 bits,
// so ec is set and the answer is Malformed.
template <class U>
PeerResult<U> canonical_decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::unexpected(PeerError::Malformed);
  for (char c : text)
    if (!is_digit(c)) return std::unexpected(PeerError::Malformed);
  U value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::unexpected(PeerError::Malformed);
  return value;
}

ImageStamp stamp_of(const struct stat& st) {
  return ImageStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                    static_cast<std::int64_t>(st.st_ctim.tv_sec), static_cast<std::int64_t>(st.st_ctim.tv_nsec),
                    static_cast<std::uint64_t>(st.st_dev),        static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_size),       static_cast<std::uint64_t>(st.st_nlink),
                    static_cast<std::uint32_t>(st.st_uid),        static_cast<std::uint32_t>(st.st_mode)};
}

// Exactly one link refuses an unlinked file (0) as well as one with a second name. Sizes below 1
// are refused before the cast, so a negative size cannot wrap to a huge one. Mode 0755 passes,
// 0775 fails on the group write bit, and 0644 fails because nobody may execute it.
bool stamp_is_safe(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  if (st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > kMaxImageSize) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & 022) == 0 && (st.st_mode & 0111) != 0;
}

}  // namespace

bool is_ascii_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The pieces are views into the caller's text and must not outlive it. Runs of separators, and
// those at either end, give no empty pieces, so blank text gives an empty vector.
std::vector<std::string_view> split_ascii_space(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    std::size_t begin = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    if (i > begin) out.push_back(text.substr(begin, i - begin));
  }
  return out;
}

PeerResult<std::uint64_t> decimal_u64(std::string_view text) { return canonical_decimal<std::uint64_t>(text); }
PeerResult<std::uint32_t> decimal_u32(std::string_view text) { return canonical_decimal<std::uint32_t>(text); }

PeerResult<Uids> parse_uids(std::string_view status_text) {
  std::optional<std::string_view> found;
  std::size_t pos = 0;
  // Using <= lets a text that ends in a line feed yield one last empty line; substr at exactly
  // size() is valid. The loop ends through the break when no further line feed is found.
  while (pos <= status_text.size()) {
    auto nl = status_text.find('\n', pos);
    std::string_view line = status_text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("Uid:")) {
      // A second "Uid:" line is refused rather than letting the first or last one win.
      if (found) return std::unexpected(PeerError::Malformed);
      found = line.substr(4);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (!found) return std::unexpected(PeerError::Malformed);
  auto fields = split_ascii_space(*found);
  if (fields.size() != 4) return std::unexpected(PeerError::Malformed);
  Uids out{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto v = decimal_u32(fields[i]);
    if (!v) return std::unexpected(v.error());
    out[i] = *v;
  }
  return out;
}

PeerResult<std::string> parse_boot_id(std::string_view bytes) {
  // The size is compared first, so back() is never called on empty input.
  if (bytes.size() != kBootIdBound || bytes.back() != '\n') return std::unexpected(PeerError::Malformed);
  std::string_view id = bytes.substr(0, 36);
  if (!common::is_uuid_shaped_text(id)) return std::unexpected(PeerError::Malformed);
  return std::string(id);
}

// For pid 42 and "42 (a) b) S 1 ...", the prefix is "42 (" and the last ") " precedes the S, so
// the name "a) b" cannot shift the fields. The result is a view into text, which must stay alive
// while it is used.
std::optional<std::string_view> proc_stat_start_ticks(std::string_view text, std::int64_t pid) {
  std::string prefix = std::to_string(pid) + " (";
  if (!text.starts_with(prefix)) return std::nullopt;
  auto close = text.rfind(") ");
  if (close == std::string_view::npos || close < prefix.size()) return std::nullopt;
  auto fields = split_ascii_space(text.substr(close + 2));
  if (fields.size() < 20) return std::nullopt;
  // The first piece after the name is field 3, so index 19 is field 22.
  std::string_view ticks = fields[19];
  if (ticks == "0" || !decimal_u64(ticks)) return std::nullopt;
  return ticks;
}

PeerResult<common::UniqueFd> open_at(int directory, std::string_view name, int flags) {
  // c_str() would end at an embedded NUL and a different, shorter name would be opened.
  if (name.find('\0') != std::string_view::npos) return std::unexpected(PeerError::Invalid);
  std::string c_name(name);
  int fd;
  do {
    fd = ::openat(directory, c_name.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(PeerError::Unavailable);
  return common::UniqueFd(fd);
}

// Taking the descriptor by value means it is closed on every return path. The final deadline check
// refuses content that arrived complete but too late.
PeerResult<std::vector<std::uint8_t>> read_file(common::UniqueFd fd, std::size_t bound, Deadline deadline) {
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[kReadChunk];
  while (true) {
    if (auto d = deadline.check(); !d) return std::unexpected(d.error());
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PeerError::Io);
    }
    if (n == 0) break;
    // Tested before the append, so out never grows past bound, even when a chunk straddles it.
    if (out.size() + static_cast<std::size_t>(n) > bound) return std::unexpected(PeerError::Malformed);
    out.insert(out.end(), chunk, chunk + n);
  }
  if (auto d = deadline.check(); !d) return std::unexpected(d.error());
  return out;
}

PeerResult<std::string> proc_text(int directory, std::string_view name, Deadline deadline) {
  auto fd = open_at(directory, name, O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  auto bytes = read_file(std::move(*fd), kProcTextBound, deadline);
  if (!bytes) return std::unexpected(bytes.error());
  std::string text(bytes->begin(), bytes->end());
  if (!common::is_valid_utf8(text)) return std::unexpected(PeerError::Malformed);
  return text;
}

IoResult<std::string> link_at(int directory, const char* name) {
  char buffer[kLinkBound];
  ssize_t n = ::readlinkat(directory, name, buffer, sizeof buffer);
  if (n < 0) return fail(IoError::last_os());
  // readlinkat cuts a long link without an error and adds no terminator, so a full buffer may be a
  // truncated link. 4095 bytes are the longest accepted text.
  if (static_cast<std::size_t>(n) >= sizeof buffer)
    return fail(IoError::fixed(ErrorKind::InvalidData, "proc link exceeds bound"));
  return std::string(buffer, static_cast<std::size_t>(n));
}

PeerResult<std::pair<std::uint64_t, std::uint64_t>> file_id(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(PeerError::Io);
  return std::pair<std::uint64_t, std::uint64_t>{st.st_dev, st.st_ino};
}

PeerResult<ImageStamp> image_stamp(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(PeerError::Io);
  if (!stamp_is_safe(st)) return std::unexpected(PeerError::Changed);
  return stamp_of(st);
}

namespace {

// Digests of images already hashed, by the stamp they were bound to. An image's bytes cannot
// change without its change time changing, and an image at another inode or of another size has
// another stamp, so a digest found here is as current as the stamp check that every re-check of
// an observation makes. It spares hashing a daemon of a hundred MiB on every permit request.
class DigestCache {
 public:
  std::optional<common::Sha256Digest> find(const ImageStamp& stamp) {
    std::lock_guard lock(mutex_);
    for (const auto& [known, digest] : entries_) {
      if (known == stamp) return digest;
    }
    return std::nullopt;
  }
  // Once 16 entries are held, the oldest goes out first, whether or not it was found recently.
  void keep(const ImageStamp& stamp, const common::Sha256Digest& digest) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kEntries) entries_.erase(entries_.begin());
    entries_.emplace_back(stamp, digest);
  }

 private:
  static constexpr std::size_t kEntries = 16;
  std::mutex mutex_;
  std::vector<std::pair<ImageStamp, common::Sha256Digest>> entries_;
};

DigestCache& digest_cache() {
  // Allocated once and never deleted, so the cache stays usable by code that runs during static
  // destruction.
  static DigestCache* cache = new DigestCache();
  return *cache;
}

}  // namespace

PeerResult<common::Sha256Digest> image_digest(int fd, const ImageStamp& stamp, Deadline deadline) {
  if (auto d = deadline.check(); !d) return std::unexpected(d.error());
  // A hit spares the reading but not the check: the descriptor is stamped again, so a file altered
  // since the caller took its stamp is still answered with Changed.
  if (auto known = digest_cache().find(stamp)) {
    auto now = image_stamp(fd);
    if (!now) return std::unexpected(now.error());
    if (*now != stamp) return std::unexpected(PeerError::Changed);
    return *known;
  }
  common::Sha256 hasher;
  std::vector<std::uint8_t> chunk(kDigestChunk);
  std::uint64_t offset = 0;
  while (true) {
    // Positioned reads ignore and preserve the descriptor's own file offset, so hashing starts at
    // byte 0 whatever was read before. A 70000-byte image usually takes reads of 65536 and 4464
    // bytes, then one of 0.
    ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PeerError::Io);
    }
    if (n == 0) break;
    offset += static_cast<std::uint64_t>(n);
    // A file growing under us is no longer the file that was stamped.
    if (offset > stamp.size) return std::unexpected(PeerError::Changed);
    hasher.update(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
    if (auto d = deadline.check(); !d) return std::unexpected(d.error());
  }
  // Growth is caught inside the loop; this catches a file that ended before its stamped size.
  if (offset != stamp.size) return std::unexpected(PeerError::Changed);
  auto again = image_stamp(fd);
  if (!again) return std::unexpected(again.error());
  if (*again != stamp) return std::unexpected(PeerError::Changed);
  if (auto d = deadline.check(); !d) return std::unexpected(d.error());
  auto digest = hasher.finish();
  // Stored only after the second stamp matched, so bytes read during a change are never cached
  // under this stamp.
  digest_cache().keep(stamp, digest);
  return digest;
}

Status live(int pidfd) {
  struct pollfd p {pidfd, POLLIN, 0};
  int r = ::poll(&p, 1, 0);
  // A pidfd turns readable when its process exits, and the zero timeout makes this a probe that
  // does not wait. A poll error also counts as Changed.
  if (r != 0 || p.revents != 0) return std::unexpected(PeerError::Changed);
  return {};
}

PeerResult<std::string> boot_id(Deadline deadline) {
  int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(PeerError::Unavailable);
  auto bytes = read_file(common::UniqueFd(fd), kBootIdBound, deadline);
  if (!bytes) return std::unexpected(bytes.error());
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!common::is_valid_utf8(text)) return std::unexpected(PeerError::Malformed);
  return parse_boot_id(text);
}

PeerResult<std::uint64_t> start(int directory, std::int32_t pid, Deadline deadline) {
  auto text = proc_text(directory, "stat", deadline);
  if (!text) return std::unexpected(text.error());
  auto ticks = proc_stat_start_ticks(*text, pid);
  // The text was read, so a mismatch in pid or shape is reported as Changed rather than as
  // Malformed.
  if (!ticks) return std::unexpected(PeerError::Changed);
  return decimal_u64(*ticks);
}

PeerResult<std::string> image_link(int directory) {
  auto link = link_at(directory, "exe");
  if (!link) return std::unexpected(PeerError::Io);
  // The kernel appends this suffix to the link of an unlinked image. An existing file whose name
  // really ends that way is refused too.
  if (link->empty() || std::string_view(*link).ends_with(kDeleted)) return std::unexpected(PeerError::Changed);
  return std::move(*link);
}

}  // namespace zelk::bridge::proc
