// The one error type of the bridge's file, process and runtime code: an I/O error that is exactly
// one of an operating-system error number, a bare kind, a kind with a fixed message, or a kind
// with an attached object (a typed refusal, a diagnosis, or any other error kept as its text).
// This header also owns the refusal vocabulary those objects are made of: the error kinds with
// their names, `RuntimeErrorCode` with its stable texts, `RuntimeCheckError` and `Diagnosed`.
// It builds values only; the rules that rewrite refusals (tagging, check steps, the report line)
// live in runtime_error.hpp. Nothing here touches the file system or keeps state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace zelk::bridge {

// The kinds an I/O error can have, in their fixed order (reports print the name).
enum class ErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  Other,
  Uncategorized,
};
inline constexpr std::size_t kErrorKindCount = 42;

// "NotFound", "PermissionDenied", …
std::string_view kind_name(ErrorKind kind) noexcept;
// The kind an errno stands for; unknown numbers are Uncategorized.
ErrorKind kind_from_errno(int err) noexcept;

// The stable classes of runtime refusals. The numbering is part of the contract.
enum class RuntimeErrorCode : std::uint8_t {
  InstallUnprotected = 0,
  PathRedirected = 1,
  PayloadMissing = 2,
  PayloadTampered = 3,
  SignatureInvalid = 4,
  VersionMismatch = 5,
  HomeUnprotected = 6,
  HomeRepairFailed = 7,
  RegisteredManual = 8,
  HomeRegisteredElsewhere = 9,
  DowngradeRefused = 10,
  Unknown = 11,
};
inline constexpr std::size_t kRuntimeErrorCodeCount = 12;

// "runtime.install_unprotected" … "runtime.unknown".
std::string_view code_text(RuntimeErrorCode code) noexcept;
// "InstallUnprotected" … "Unknown" (the debug form).
std::string_view code_name(RuntimeErrorCode code) noexcept;
// The kind a fresh refusal of this code has.
ErrorKind code_kind(RuntimeErrorCode code) noexcept;

// A typed refusal: a code and an optional detail (a path, or "registered installed" versions).
struct RuntimeCheckError {
  RuntimeErrorCode code = RuntimeErrorCode::Unknown;
  std::optional<std::string> detail;

  // The code's text, then ": " and the detail when there is one.
  std::string text() const;
  bool operator==(const RuntimeCheckError&) const = default;
};

// Where and in which class a refusal happened. `check` and `reason` are fixed texts of the
// program (string literals), never built at run time.
struct Diagnosed {
  std::optional<std::string_view> check;
  std::optional<std::string_view> reason;
  std::optional<std::int32_t> os_error;
  std::optional<RuntimeErrorCode> code;
  std::optional<RuntimeCheckError> typed;

  // The typed refusal's text, else "runtime unavailable".
  std::string text() const;
  // Field-by-field dump for logs.
  std::string debug() const;
  bool operator==(const Diagnosed&) const = default;
};

class IoError {
 public:
  // An operating-system error number.
  static IoError os(int err) noexcept;
  // errno as it is now.
  static IoError last_os() noexcept;
  // A system or generic error code keeps its number; a random source that gave no bytes is
  // UnexpectedEof "getrandom returned no bytes"; any other category becomes Other with the
  // category's message.
  static IoError from_code(const std::error_code& ec);
  static IoError bare(ErrorKind kind) noexcept;
  // `message` must be a fixed text of the program (a string literal): it is not copied.
  static IoError fixed(ErrorKind kind, std::string_view message) noexcept;
  static IoError check(ErrorKind kind, RuntimeCheckError error);
  static IoError diagnosed(ErrorKind kind, Diagnosed diagnosis);
  // Any other error object, kept as its text (a JSON reader's error, say).
  static IoError other(ErrorKind kind, std::string text);

  ErrorKind kind() const noexcept { return kind_; }
  std::optional<int> os_error() const noexcept;
  // The fixed message, when this is a kind with a fixed message.
  std::optional<std::string_view> message() const noexcept;
  const RuntimeCheckError* check_error() const noexcept { return std::get_if<RuntimeCheckError>(&payload_); }
  const Diagnosed* diagnosis() const noexcept { return std::get_if<Diagnosed>(&payload_); }
  const std::string* other_text() const noexcept;

  // True for a kind with exactly this fixed message.
  bool is(ErrorKind kind, std::string_view message) const noexcept;

  // The display text: "No such file or directory (os error 2)", the fixed message, the attached
  // object's text, or the kind's description.
  std::string text() const;
  // A dump naming the variant, for logs and test failures.
  std::string debug() const;

 private:
  struct Bare {};
  struct Os {
    int err;
  };
  struct Fixed {
    std::string_view message;
  };
  struct OtherText {
    std::string text;
  };
  using Payload = std::variant<Bare, Os, Fixed, RuntimeCheckError, Diagnosed, OtherText>;

  IoError(ErrorKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  ErrorKind kind_;
  Payload payload_;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// Shorthand for the unexpected side of an IoResult.
inline std::unexpected<IoError> fail(IoError error) { return std::unexpected<IoError>(std::move(error)); }

}  // namespace zelk::bridge
