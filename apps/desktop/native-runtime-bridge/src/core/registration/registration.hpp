// Registration of a daemon installation for a runtime home: the rules of the runtime descriptor
// `runtime.json` (its syntax, the descriptor a verified payload expects for a home, the binding and
// downgrade checks), the locks on the homes' `runtime.lock`, and `register_daemon`, which writes the
// descriptor into the requested home and into the account's default registry home. Admission of
// the running daemon (admission.hpp) reads the same records with the same checks.
//
// Every refusal here is an I/O error; the plain one is PermissionDenied "runtime registration
// unavailable". Nothing here keeps state in memory; exclusion between processes is the lock file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/io_error.hpp"
#include "core/home/protected_home.hpp"
#include "core/installed_files/installed_payload.hpp"
#include "core/records/runtime.hpp"

namespace zelk::bridge::registration {

inline constexpr std::string_view kRegistrationUnavailable = "runtime registration unavailable";
// The plain registration refusal.
IoError refusal();

// The exact registered version the user agreed to replace and the installed one replacing it.
struct DowngradeConfirmation {
  std::string registered;
  std::string installed;
};

struct RegistrationResult {
  std::string install_id;
  std::string registry_file;
  std::optional<std::string> orphaned_install_id;
};

// A descriptor together with the exact bytes read from the file (wiped when dropped).
struct StoredDescriptor {
  RuntimeDescriptor descriptor;
  protected_files::RecordBytes bytes;
};

// The open `runtime.lock` files of the homes being registered, locked; one when both are one home.
struct LockedHomes {
  std::vector<protected_files::HeldLock> locks;
  bool same = false;
};

// Descriptor rules.
bool is_lower_v4_uuid(std::string_view text);
IoResult<std::string> clean_path(std::string_view text);
IoResult<std::string> canonical_path(std::string_view path);
IoResult<void> validate_syntax(const RuntimeDescriptor& descriptor);
IoResult<RuntimeDescriptor> decode(std::span<const std::uint8_t> bytes);
IoResult<protected_files::RecordBytes> encode(const RuntimeDescriptor& descriptor);
IoResult<RuntimeDescriptor> expected(const installed_files::VerifiedInstalledPayload& payload,
                                     std::string_view home, std::string_view install_id, Lifecycle lifecycle);
IoResult<void> current_static_binding(const RuntimeDescriptor& descriptor,
                                      const installed_files::VerifiedInstalledPayload& payload,
                                      std::string_view home);
IoResult<void> exact_current_binding(const RuntimeDescriptor& descriptor,
                                     const installed_files::VerifiedInstalledPayload& payload,
                                     std::string_view home);
IoResult<void> not_newer_than_installed(std::string_view registered, std::string_view installed);
bool same_stable_identity(const RuntimeDescriptor& a, const RuntimeDescriptor& b);
// "linux-x64" or "windows-x64", as a descriptor names the payload's target.
std::string_view target_text(const installed_files::VerifiedInstalledPayload& payload);

// Registration steps.
IoResult<std::optional<StoredDescriptor>> read_descriptor(const protected_files::ProtectedHome& home);
IoResult<LockedHomes> lock_homes(const protected_files::ProtectedHome& a, const protected_files::ProtectedHome& b);
IoResult<Lifecycle> setup_lifecycle(Lifecycle requested, const RuntimeDescriptor* a, const RuntimeDescriptor* b);
IoResult<RuntimeDescriptor> intended_descriptor(const RuntimeDescriptor* a, const RuntimeDescriptor* b,
                                                const installed_files::VerifiedInstalledPayload& payload,
                                                std::string_view home, Lifecycle lifecycle,
                                                const std::optional<DowngradeConfirmation>& confirmation);
std::optional<std::string> previous_install_id(std::string_view home);

IoResult<RegistrationResult> register_daemon(std::string_view payload_root, std::string_view home,
                                             Lifecycle requested,
                                             const std::optional<DowngradeConfirmation>& confirmation);

}  // namespace zelk::bridge::registration
