#include "core/errors/io_error.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "zelk/common/files.hpp"
#include "zelk/common/random.hpp"

namespace zelk::bridge {

namespace {

struct KindInfo {
  std::string_view name;
  std::string_view description;
};

constexpr std::array<KindInfo, kErrorKindCount> kKinds{{
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"ConnectionRefused", "connection refused"},
    {"ConnectionReset", "connection reset"},
    {"HostUnreachable", "host unreachable"},
    {"NetworkUnreachable", "network unreachable"},
    {"ConnectionAborted", "connection aborted"},
    {"NotConnected", "not connected"},
    {"AddrInUse", "address in use"},
    {"AddrNotAvailable", "address not available"},
    {"NetworkDown", "network down"},
    {"BrokenPipe", "broken pipe"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"NotADirectory", "not a directory"},
    {"IsADirectory", "is a directory"},
    {"DirectoryNotEmpty", "directory not empty"},
    {"ReadOnlyFilesystem", "read-only filesystem or storage medium"},
    {"FilesystemLoop", "filesystem loop or indirection limit"},
    {"StaleNetworkFileHandle", "stale network file handle"},
    {"InvalidInput", "invalid input parameter"},
    {"InvalidData", "invalid data"},
    {"TimedOut", "timed out"},
    {"WriteZero", "write zero"},
    {"StorageFull", "no storage space"},
    {"NotSeekable", "seek on unseekable file"},
    {"QuotaExceeded", "filesystem quota exceeded"},
    {"FileTooLarge", "file too large"},
    {"ResourceBusy", "resource busy"},
    {"ExecutableFileBusy", "executable file busy"},
    {"Deadlock", "deadlock"},
    {"CrossesDevices", "cross-device link or rename"},
    {"TooManyLinks", "too many links"},
    {"InvalidFilename", "invalid filename"},
    {"ArgumentListTooLong", "argument list too long"},
    {"Interrupted", "operation interrupted"},
    {"Unsupported", "unsupported"},
    {"UnexpectedEof", "unexpected end of file"},
    {"OutOfMemory", "out of memory"},
    {"InProgress", "in progress"},
    {"Other", "other error"},
    {"Uncategorized", "uncategorized error"},
}};

struct CodeInfo {
  std::string_view name;
  std::string_view text;
  ErrorKind kind;
};

constexpr std::array<CodeInfo, kRuntimeErrorCodeCount> kCodes{{
    {"InstallUnprotected", "runtime.install_unprotected", ErrorKind::PermissionDenied},
    {"PathRedirected", "runtime.path_redirected", ErrorKind::PermissionDenied},
    {"PayloadMissing", "runtime.payload_missing", ErrorKind::NotFound},
    {"PayloadTampered", "runtime.payload_tampered", ErrorKind::InvalidData},
    {"SignatureInvalid", "runtime.signature_invalid", ErrorKind::InvalidData},
    {"VersionMismatch", "runtime.version_mismatch", ErrorKind::InvalidData},
    {"HomeUnprotected", "runtime.home_unprotected", ErrorKind::PermissionDenied},
    {"HomeRepairFailed", "runtime.home_repair_failed", ErrorKind::PermissionDenied},
    {"RegisteredManual", "runtime.registered_manual", ErrorKind::PermissionDenied},
    {"HomeRegisteredElsewhere", "runtime.home_registered_elsewhere", ErrorKind::PermissionDenied},
    {"DowngradeRefused", "runtime.downgrade_refused", ErrorKind::PermissionDenied},
    {"Unknown", "runtime.unknown", ErrorKind::PermissionDenied},
}};

const CodeInfo& info(RuntimeErrorCode code) noexcept {
  auto index = static_cast<std::size_t>(code);
  return kCodes[index < kCodes.size() ? index : kCodes.size() - 1];
}

const KindInfo& info(ErrorKind kind) noexcept {
  auto index = static_cast<std::size_t>(kind);
  return kKinds[index < kKinds.size() ? index : kKinds.size() - 1];
}

template <class T>
void dump_optional(std::string& out, std::string_view label, const std::optional<T>& value) {
  out += label;
  out += ": ";
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  if constexpr (std::is_same_v<T, std::string_view>) {
    out += '"';
    out += *value;
    out += '"';
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    out += std::to_string(*value);
  } else if constexpr (std::is_same_v<T, RuntimeErrorCode>) {
    out += code_name(*value);
  } else {
    out += "RuntimeCheckError { code: ";
    out += code_name(value->code);
    out += ", detail: ";
    out += value->detail ? '"' + *value->detail + '"' : std::string("None");
    out += " }";
  }
  out += ')';
}

}  // namespace

std::string_view kind_name(ErrorKind kind) noexcept { return info(kind).name; }

ErrorKind kind_from_errno(int err) noexcept {
  switch (err) {
    case EPERM:
    case EACCES: return ErrorKind::PermissionDenied;
    case ENOENT: return ErrorKind::NotFound;
    case EINTR: return ErrorKind::Interrupted;
    case E2BIG: return ErrorKind::ArgumentListTooLong;
    case EAGAIN: return ErrorKind::WouldBlock;
    case ENOMEM: return ErrorKind::OutOfMemory;
    case EBUSY: return ErrorKind::ResourceBusy;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EXDEV: return ErrorKind::CrossesDevices;
    case ENOTDIR: return ErrorKind::NotADirectory;
    case EISDIR: return ErrorKind::IsADirectory;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETXTBSY: return ErrorKind::ExecutableFileBusy;
    case EFBIG: return ErrorKind::FileTooLarge;
    case ENOSPC: return ErrorKind::StorageFull;
    case ESPIPE: return ErrorKind::NotSeekable;
    case EROFS: return ErrorKind::ReadOnlyFilesystem;
    case EMLINK: return ErrorKind::TooManyLinks;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EDEADLK: return ErrorKind::Deadlock;
    case ENAMETOOLONG: return ErrorKind::InvalidFilename;
    case ENOSYS:
    case ENOTSUP: return ErrorKind::Unsupported;
    case ENOTEMPTY: return ErrorKind::DirectoryNotEmpty;
    case ELOOP: return ErrorKind::FilesystemLoop;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case ENETDOWN: return ErrorKind::NetworkDown;
    case ENETUNREACH: return ErrorKind::NetworkUnreachable;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case ENOTCONN: return ErrorKind::NotConnected;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case EHOSTUNREACH: return ErrorKind::HostUnreachable;
    case EINPROGRESS: return ErrorKind::InProgress;
    case ESTALE: return ErrorKind::StaleNetworkFileHandle;
    case EDQUOT: return ErrorKind::QuotaExceeded;
    default: return ErrorKind::Uncategorized;
  }
}

std::string_view code_text(RuntimeErrorCode code) noexcept { return info(code).text; }
std::string_view code_name(RuntimeErrorCode code) noexcept { return info(code).name; }
ErrorKind code_kind(RuntimeErrorCode code) noexcept { return info(code).kind; }

std::string RuntimeCheckError::text() const {
  std::string out(code_text(code));
  if (detail) {
    out += ": ";
    out += *detail;
  }
  return out;
}

std::string Diagnosed::text() const { return typed ? typed->text() : std::string("runtime unavailable"); }

std::string Diagnosed::debug() const {
  std::string out = "Diagnosed { ";
  dump_optional(out, "check", check);
  out += ", ";
  dump_optional(out, "reason", reason);
  out += ", ";
  dump_optional(out, "os_error", os_error);
  out += ", ";
  dump_optional(out, "code", code);
  out += ", ";
  dump_optional(out, "typed", typed);
  out += " }";
  return out;
}

IoError IoError::os(int err) noexcept { return IoError(kind_from_errno(err), Os{err}); }
IoError IoError::last_os() noexcept { return os(errno); }

IoError IoError::from_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) return os(ec.value());
  if (ec == common::RandomError::NoBytes) return fixed(ErrorKind::UnexpectedEof, "getrandom returned no bytes");
  return other(ErrorKind::Other, ec.message());
}

IoError IoError::bare(ErrorKind kind) noexcept { return IoError(kind, Bare{}); }
IoError IoError::fixed(ErrorKind kind, std::string_view message) noexcept { return IoError(kind, Fixed{message}); }
IoError IoError::check(ErrorKind kind, RuntimeCheckError error) { return IoError(kind, std::move(error)); }
IoError IoError::diagnosed(ErrorKind kind, Diagnosed diagnosis) { return IoError(kind, std::move(diagnosis)); }
IoError IoError::other(ErrorKind kind, std::string text) { return IoError(kind, OtherText{std::move(text)}); }

std::optional<int> IoError::os_error() const noexcept {
  if (auto* o = std::get_if<Os>(&payload_)) return o->err;
  return std::nullopt;
}

std::optional<std::string_view> IoError::message() const noexcept {
  if (auto* f = std::get_if<Fixed>(&payload_)) return f->message;
  return std::nullopt;
}

const std::string* IoError::other_text() const noexcept {
  auto* o = std::get_if<OtherText>(&payload_);
  return o ? &o->text : nullptr;
}

bool IoError::is(ErrorKind kind, std::string_view message) const noexcept {
  auto* f = std::get_if<Fixed>(&payload_);
  return kind_ == kind && f && f->message == message;
}

std::string IoError::text() const {
  return std::visit(
      [this](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Bare>) return std::string(info(kind_).description);
        else if constexpr (std::is_same_v<P, Os>) return common::os_error_text(p.err);
        else if constexpr (std::is_same_v<P, Fixed>) return std::string(p.message);
        else if constexpr (std::is_same_v<P, OtherText>) return p.text;
        else return p.text();
      },
      payload_);
}

std::string IoError::debug() const {
  std::string kind(kind_name(kind_));
  return std::visit(
      [&](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Bare>) return "Kind(" + kind + ")";
        else if constexpr (std::is_same_v<P, Os>)
          return "Os { code: " + std::to_string(p.err) + ", kind: " + kind + ", message: \"" +
                 common::os_error_text(p.err) + "\" }";
        else if constexpr (std::is_same_v<P, Fixed>)
          return "Custom { kind: " + kind + ", error: \"" + std::string(p.message) + "\" }";
        else if constexpr (std::is_same_v<P, OtherText>)
          return "Custom { kind: " + kind + ", error: \"" + p.text + "\" }";
        else if constexpr (std::is_same_v<P, Diagnosed>)
          return "Custom { kind: " + kind + ", error: " + p.debug() + " }";
        else
          return "Custom { kind: " + kind + ", error: RuntimeCheckError { code: " + std::string(code_name(p.code)) +
                 ", detail: " + (p.detail ? '"' + *p.detail + '"' : std::string("None")) + " } }";
      },
      payload_);
}

}  // namespace zelk::bridge
