// The daemon's files in the data folder as this program reads them: the pid file `zelkd.pid`
// (which process listens on which loopback address) and the bearer token `zelkd.token`, the
// loopback host rule, and `secure_home`, which makes the data folder private before anything is
// written into it. The daemon writes both files; this program only reads them, and removes a pid
// file whose process has gone. Every read is careful: no link followed, a non-blocking open (a
// FIFO cannot hang the caller, who may hold the supervisor's state lock), a regular file owned by
// this user, at most 16 KiB. Only `TokenReader` keeps state: the token it last read, with the
// identity of the file it came from.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zelk/common/json_record.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::daemon {

inline constexpr std::string_view PID_FILE_NAME = "zelkd.pid";
inline constexpr std::string_view TOKEN_FILE_NAME = "zelkd.token";
inline constexpr std::size_t DAEMON_FILE_BOUND = 16384;

// Creates the data folder (missing levels 0700, outermost first), takes group and other write
// away from its owned, non-sticky ancestors inside the user's home folder, and gives a
// group- or other-writable data folder of ours mode 0700 unless it is already a registered
// runtime home. The first operating-system error ends it.
std::expected<void, std::error_code> secure_home(const std::filesystem::path& folder);

// The token with white space trimmed; nothing when the file is absent or blank; otherwise the
// text "token file <path> could not be read (<Kind>); it exists or its folder cannot be reached".
std::expected<std::optional<common::SecretString>, std::string> read_token(const std::filesystem::path& home);

// `read_token` for callers that ask very often (every step of every request and of the event
// stream rebuilds the daemon connection): while the file at the path has the identity it had when
// it was last read (device, inode, size, mode, owner, change and modification times, from one
// stat that does not follow a link), the token read then is handed out again; any difference, or
// a file changed so shortly before that read that a rewrite within the same clock tick could hide
// from the times, reads it afresh. Not thread-safe: its owner serialises the calls.
class TokenReader {
 public:
  std::expected<std::optional<common::SecretString>, std::string> read(const std::filesystem::path& home);

 private:
  struct Seen {
    std::filesystem::path file;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    timespec mtime{};
    timespec ctime{};
    common::SecretString token;
  };
  std::optional<Seen> seen_;
};

// "token file <path> is missing or empty".
std::string missing_token_text(const std::filesystem::path& home);

namespace paths {

inline constexpr std::string_view LOG_TARGET = "zelk_desktop_lib::daemon::paths";

struct PidFile {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string host = "127.0.0.1";
  std::optional<std::string> version;

  bool operator==(const PidFile&) const = default;

  static constexpr std::string_view json_name = "PidFile";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("pid", &PidFile::pid), json::field("port", &PidFile::port),
                      json::field("host", &PidFile::host, json::Defaulted),
                      json::field("version", &PidFile::version, json::Defaulted | json::Nullable)};
  }
};

std::filesystem::path pid_file_path(const std::filesystem::path& home);
std::filesystem::path token_file_path(const std::filesystem::path& home);

// The pid file when it is readable, valid, names a port and a loopback host; never fails.
std::optional<PidFile> read_pid_file(const std::filesystem::path& home);
// /proc/<pid> exists.
bool pid_is_running(std::uint32_t pid);
// Deletes the pid file; problems other than absence are logged.
void remove_pid_file(const std::filesystem::path& home);
// The pid file when its process runs; a stale one is removed (and logged).
std::optional<PidFile> live_pid_file(const std::filesystem::path& home);
// "localhost" (any case), 127.0.0.0/8, ::1 and ::ffff:127.x.y.z, brackets allowed; never resolves.
bool is_loopback_host(std::string_view host);

}  // namespace paths
}  // namespace zelk::desktop::daemon
