// The release key built into the module: the minisign public key that every signed release file
// is checked with (runtime manifests, desktop release checksum lists, engine proofs). Its text is
// a build setting; a build without one has no key, and every check against it fails. This module
// only parses the compiled-in text; it never reads a key from a file or the environment.
#pragma once

#include <optional>

#include "zelk/common/minisign.hpp"

namespace zelk::bridge::manifest {

// The parsed release key, or none when the build carries no (or no well-formed) key.
const std::optional<common::minisign::PublicKey>& release_key() noexcept;

}  // namespace zelk::bridge::manifest
