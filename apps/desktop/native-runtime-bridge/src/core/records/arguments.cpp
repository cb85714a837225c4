/*
 * Reads each argument's JSON text into its record through read_record, and holds the value rules
 * that reading leaves to the caller, who applies them to the returned record.
 */
#include "core/records/arguments.hpp"

namespace zelk::bridge::napi {

// Presence alone is tested, so an empty version string counts as named. One version without the
// other fails whether or not allow_downgrade is set.
bool Setup::confirmation_consistent() const {
  if (allow_downgrade) return expect_registered.has_value() && expect_installed.has_value();
  return !expect_registered.has_value() && !expect_installed.has_value();
}

bool AutostartInput::rules_hold() const {
  return (provider == "systemd-user" || provider == "windows-task") && (action == "enable" || action == "disable");
}

json::Result<Setup> read_setup(std::string_view text) { return read_record<Setup>(text); }
json::Result<Prepare> read_prepare(std::string_view text) { return read_record<Prepare>(text); }
json::Result<Ready> read_ready(std::string_view text) { return read_record<Ready>(text); }
json::Result<BodyProof> read_body_proof(std::string_view text) { return read_record<BodyProof>(text); }
json::Result<AutostartInput> read_autostart_input(std::string_view text) {
  return read_record<AutostartInput>(text);
}

}  // namespace zelk::bridge::napi
