// The records of the browser engine path: the daemon's list of installed engines (the reply of
// "GET /v1/browsers"), the signed installed-files proof of one engine folder, and one target of
// the engine release manifest. Decoding is two steps, the strict reader into a loose value and a
// strict mapping onto the record (unknown keys refused, every key present, integers exact, object
// or positional array form), except for the installed-files proof, which the record reader reads
// from its text in one pass with the same rules; either way the caller only learns that it
// failed, so no reader text can reach a user. Nothing here reads files or checks the rules the
// proofs impose; see engine_proofs.hpp and installed_engine.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zelk/common/json.hpp"
#include "zelk/common/json_record.hpp"

namespace zelk::bridge::sdk_engine {

namespace json = common::json;

// One installed engine as the daemon reports it. Outside data: trusted only after the selection
// and proof checks.
struct BrowserWire {
  std::string version;
  std::string chromium;
  std::string target;
  std::string path;
  std::string executable;
  std::string installed_at;
  std::uint64_t size_bytes = 0;
  bool is_default = false;

  static constexpr std::string_view json_name = "BrowserWire";
  static constexpr auto json_fields() {
    return std::tuple{json::field("version", &BrowserWire::version),
                      json::field("chromium", &BrowserWire::chromium),
                      json::field("target", &BrowserWire::target),
                      json::field("path", &BrowserWire::path),
                      json::field("executable", &BrowserWire::executable),
                      json::field("installed_at", &BrowserWire::installed_at),
                      json::field("size_bytes", &BrowserWire::size_bytes),
                      json::field("default", &BrowserWire::is_default)};
  }
};

struct BrowsersReply {
  std::vector<BrowserWire> items;

  static constexpr std::string_view json_name = "BrowsersReply";
  static constexpr auto json_fields() { return std::tuple{json::field("items", &BrowsersReply::items)}; }
};

// The release archive an engine was installed from.
struct ArchiveRef {
  std::string file;
  std::uint64_t size = 0;
  std::string sha256;

  static constexpr std::string_view json_name = "ArchiveRef";
  static constexpr auto json_fields() {
    return std::tuple{json::field("file", &ArchiveRef::file), json::field("size", &ArchiveRef::size),
                      json::field("sha256", &ArchiveRef::sha256)};
  }
};

// One file of the installed engine, relative to the engine's "browser" folder. `mode` may be
// null or left out; the proof rules then refuse the file.
struct EngineFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<std::uint16_t> mode;

  static constexpr std::string_view json_name = "EngineFile";
  static constexpr auto json_fields() {
    return std::tuple{json::field("path", &EngineFile::path), json::field("size", &EngineFile::size),
                      json::field("sha256", &EngineFile::sha256),
                      json::field("mode", &EngineFile::mode, json::Optional | json::Nullable | json::SkipIfNone)};
  }
};

// The installed-files proof, ".provenance/installed-files.json".
struct Inventory {
  std::string schema;
  std::uint32_t proof_revision = 0;
  std::string version;
  std::string chromium;
  std::string target;
  std::string release_manifest_sha256;
  ArchiveRef archive;
  std::string binary;
  std::vector<std::string> directories;
  std::vector<EngineFile> files;

  static constexpr std::string_view json_name = "Inventory";
  static constexpr auto json_fields() {
    return std::tuple{json::field("schema", &Inventory::schema),
                      json::field("proof_revision", &Inventory::proof_revision),
                      json::field("version", &Inventory::version),
                      json::field("chromium", &Inventory::chromium),
                      json::field("target", &Inventory::target),
                      json::field("release_manifest_sha256", &Inventory::release_manifest_sha256),
                      json::field("archive", &Inventory::archive),
                      json::field("binary", &Inventory::binary),
                      json::field("directories", &Inventory::directories),
                      json::field("files", &Inventory::files)};
  }
};

// One target entry of the engine release manifest, copied out of its loose value.
struct ReleaseTarget {
  std::string file;
  std::string sha256;
  std::string binary;
  std::optional<std::string> binary_sha256;
  std::uint64_t size = 0;
};

struct DecodeFailure {};

template <class T>
using Decoded = std::expected<T, DecodeFailure>;

// Refuses text that starts with the UTF-8 byte-order mark, else the strict reader's value.
Decoded<json::Value> parse_json(std::span<const std::uint8_t> bytes);
Decoded<json::Value> parse_json(std::string_view bytes);

Decoded<BrowsersReply> decode_browsers_reply(const json::Value& value);
// The installed-files proof from its text, read straight onto the record: the loose value of
// `parse_json` would hold thousands of small objects only to be written out and read again, and
// the record reader refuses what that round trip refuses (a byte-order mark, a key given twice,
// an unknown or missing key, a number that is not a plain integer of the field's width). It also
// refuses "-0", which the round trip would have turned into 0.
Decoded<Inventory> read_inventory(std::span<const std::uint8_t> bytes);
Decoded<Inventory> read_inventory(std::string_view bytes);

// The engine as a loose object of exactly its eight keys (for the SDK result document).
json::Value browser_wire_value(const BrowserWire& engine);

}  // namespace zelk::bridge::sdk_engine
