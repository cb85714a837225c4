// Build tool: turns the web UI's build output into the program's embedded file table. Every file
// is stored as one Brotli stream in a single blob that the generated source pulls in with
// .incbin; scripts get their CSP hashes (SHA-256 of the uncompressed file, and of each inline
// script of an HTML page). The configuration text is compiled in byte for byte beside them.
//
// embed_web_ui --dist DIR --config FILE --out-cpp FILE --out-blob FILE
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zelk/common/crypto.hpp"
#include "zelk/common/encoding.hpp"

namespace fs = std::filesystem;
using zelk::common::base64_encode;
using zelk::common::byte_view;
using zelk::common::sha256;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string csp_hash(std::string_view text) {
  auto digest = sha256(byte_view(text));
  return "'sha256-" + base64_encode(digest) + "'";
}

BrotliEncoderMode mode_for(const std::string& key) {
  if (key.ends_with(".woff2") || key.ends_with(".png") || key.ends_with(".jpg")) return BROTLI_MODE_FONT;
  return BROTLI_MODE_TEXT;
}

std::string compress(const std::string& key, const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode_for(key), data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli failed on " + key);
  }
  out.resize(size);
  return out;
}

// The text of every <script> element without a src attribute, exactly as written.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> scripts;
  std::size_t pos = 0;
  while ((pos = html.find("<script", pos)) != std::string::npos) {
    const auto tag_end = html.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::string tag = html.substr(pos, tag_end - pos);
    const auto close = html.find("</script>", tag_end);
    if (close == std::string::npos) break;
    if (tag.find(" src=") == std::string::npos) scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 9;
  }
  return scripts;
}

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n\"\n    \"";
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* needed : {"--dist", "--config", "--out-cpp", "--out-blob"}) {
    if (!args.contains(needed)) {
      std::cerr << "embed_web_ui: missing " << needed << "\n";
      return 2;
    }
  }
  try {
    const fs::path dist = args["--dist"];
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
      if (!entry.is_regular_file()) continue;
      files.emplace_back("/" + fs::relative(entry.path(), dist).generic_string(), entry.path());
    }
    std::sort(files.begin(), files.end());

    std::string blob;
    std::ostringstream table;
    std::vector<std::string> script_hashes;
    std::map<std::string, std::vector<std::string>> page_hashes;
    std::size_t stored = 0;
    std::size_t original = 0;
    for (const auto& [key, path] : files) {
      const std::string data = read_file(path);
      const std::string packed = compress(key, data);
      table << "    {" << cpp_string(key) << ", " << blob.size() << "u, " << packed.size() << "u, " << data.size()
            << "u},\n";
      blob += packed;
      stored += packed.size();
      original += data.size();
      if (key.ends_with(".js") || key.ends_with(".mjs")) script_hashes.push_back(csp_hash(data));
      if (key.ends_with(".html")) {
        for (const auto& script : inline_scripts(data)) page_hashes[key].push_back(csp_hash(script));
      }
    }
    if (files.empty()) throw std::runtime_error("no files in " + dist.string());

    {
      std::ofstream out(args["--out-blob"], std::ios::binary | std::ios::trunc);
      out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
      if (!out) throw std::runtime_error("cannot write the blob");
    }
    const std::string config = read_file(args["--config"]);
    const auto blob_digest = zelk::common::sha256_hex(byte_view(blob));

    std::ostringstream cpp;
    cpp << "// Generated from the web UI's build output by embed_web_ui; do not edit.\n"
        << "// " << files.size() << " files, " << stored << " bytes stored for " << original << " bytes.\n"
        << "// Blob SHA-256 " << blob_digest << " (a changed blob changes this source).\n"
        << "#include \"config/web_ui_table.hpp\"\n\n"
        << "asm(\".section .rodata\\n\"\n"
        << "    \".balign 16\\n\"\n"
        << "    \".globl zelk_web_ui_blob_start\\n\"\n"
        << "    \".hidden zelk_web_ui_blob_start\\n\"\n"
        << "    \"zelk_web_ui_blob_start:\\n\"\n"
        << "    \".incbin \\\"" << fs::absolute(args["--out-blob"]).string() << "\\\"\\n\"\n"
        << "    \".globl zelk_web_ui_blob_end\\n\"\n"
        << "    \".hidden zelk_web_ui_blob_end\\n\"\n"
        << "    \"zelk_web_ui_blob_end:\\n\"\n"
        << "    \".previous\\n\");\n\n"
        << "extern \"C\" const unsigned char zelk_web_ui_blob_start[];\n"
        << "extern \"C\" const unsigned char zelk_web_ui_blob_end[];\n\n"
        << "namespace zelk::desktop::config {\n\n"
        << "const std::string_view CONFIG_JSON = std::string_view(\n    " << cpp_string(config) << ",\n    "
        << config.size() << "u);\n\n"
        << "namespace web_ui {\nnamespace {\n\n"
        << "constexpr FileEntry kFiles[] = {\n" << table.str() << "};\n\n"
        << "constexpr std::string_view kScriptHashes[] = {\n";
    for (const auto& h : script_hashes) cpp << "    " << cpp_string(h) << ",\n";
    cpp << "};\n\n";
    std::ostringstream pages;
    int page_index = 0;
    for (const auto& [page, hashes] : page_hashes) {
      std::string name = "kPage" + std::to_string(page_index++);
      cpp << "constexpr std::string_view " << name << "[] = {\n";
      for (const auto& h : hashes) cpp << "    " << cpp_string(h) << ",\n";
      cpp << "};\n";
      pages << "    {" << cpp_string(page) << ", " << name << "},\n";
    }
    cpp << "\nconst PageHashes kPages[] = {\n" << pages.str() << "};\n\n"
        << "}  // namespace\n\n"
        << "std::span<const FileEntry> files() { return kFiles; }\n"
        << "std::span<const std::uint8_t> blob() {\n"
        << "  return {zelk_web_ui_blob_start, static_cast<std::size_t>(zelk_web_ui_blob_end - zelk_web_ui_blob_start)};\n"
        << "}\n"
        << "std::span<const std::string_view> script_hashes() { return kScriptHashes; }\n"
        << "std::span<const PageHashes> page_hashes() { return kPages; }\n\n"
        << "}  // namespace web_ui\n}  // namespace zelk::desktop::config\n";
    std::ofstream out(args["--out-cpp"], std::ios::trunc);
    out << cpp.str();
    if (!out) throw std::runtime_error("cannot write the source");
  } catch (const std::exception& e) {
    std::cerr << "embed_web_ui: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
