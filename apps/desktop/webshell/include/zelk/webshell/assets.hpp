// The interface through which the shell reaches the files it serves to its web views, and the
// script and style hashes it adds to their content-security policy. The shell only asks; where
// the files live (compressed in the program, usually) is the provider's business. Providers must
// be safe to call from the main thread at any time and must not call back into the shell.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::webshell {

struct CspHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  // "'sha256-<base64>'", ready to be placed in a directive.
  std::string_view source;
};

enum class AssetError {
  not_found,  // no file under that path
  corrupt,    // the stored bytes could not be turned back into the file
};

class Assets {
 public:
  virtual ~Assets() = default;
  // The file's bytes; the path must match a key exactly ("/index.html").
  virtual std::expected<std::vector<std::uint8_t>, AssetError> get(std::string_view path) const = 0;
  // Every stored (path, stored bytes) pair.
  virtual std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list() const = 0;
  // The hashes the policy of the page at `path` names: the shared script hashes plus the page's own.
  virtual std::vector<CspHash> csp_hashes(std::string_view path) const = 0;
  virtual void setup() const {}
};

}  // namespace zelk::webshell
