/*
 * Assembles the window shell's context from compiled constants: configuration, embedded web UI,
 * package information, access control and icon. build_context fills one object step by step and
 * returns an error in its place if the version does not parse or the access control does not
 * resolve, so a caller never gets a half-filled context. The icon is drawn at compile time, so no
 * image file has to be decoded.
 */
#include <array>
#include <memory>

#include "config/access_control.hpp"
#include "config/build_settings.hpp"
#include "config/config.hpp"
#include "config/embedded_files.hpp"

namespace zelk::desktop::config {
namespace {

namespace json = common::json;

constexpr std::string_view kDescription =
    "The desktop window shell around the Zelk daemon zelkd, which stores and runs the browser profiles.";

// The program's 32 × 32 icon: a rounded blue square with a white "Z".
constexpr std::array<std::uint8_t, 32 * 32 * 4> make_icon() {
  std::array<std::uint8_t, 32 * 32 * 4> px{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // dx and dy are the distances to the square 6..25, zero within it, which rounds the corners
      // with radius 6. Pixel (0,0) gives 36 + 36 = 72, over 36, and stays transparent; (2,2) gives
      // 16 + 16 = 32 and is painted.
      const int dx = x < 6 ? 6 - x : (x > 25 ? x - 25 : 0);
      const int dy = y < 6 ? 6 - y : (y > 25 ? y - 25 : 0);
      const bool inside = dx * dx + dy * dy <= 36;
      const bool bar = (y >= 7 && y <= 10 && x >= 8 && x <= 23) || (y >= 21 && y <= 24 && x >= 8 && x <= 23);
      // Runs from column 23 at row 7 to column 8 at row 24, in whole numbers. Row 11 gives 23 - 60
      // / 17 = 20, so the slash covers columns 18 to 21.
      const int diagonal = 23 - (y - 7) * 15 / 17;
      const bool slash = y > 10 && y < 21 && x >= diagonal - 2 && x <= diagonal + 1;
      auto* p = &px[static_cast<std::size_t>((y * 32 + x) * 4)];
      // The array starts as zeros, so a skipped pixel keeps alpha 0.
      if (!inside) continue;
      if (bar || slash) {
        p[0] = 255, p[1] = 255, p[2] = 255, p[3] = 255;
      } else {
        p[0] = 47, p[1] = 111, p[2] = 228, p[3] = 255;
      }
    }
  }
  return px;
}
constexpr auto kIcon = make_icon();

webshell::WindowConfig main_window() {
  webshell::WindowConfig w;
  w.label = std::string(MAIN_WINDOW_LABEL);
  w.url = "index.html";
  w.title = "Zelk";
  w.width = 1440;
  w.height = 900;
  w.min_width = 1200;
  w.min_height = 720;
  w.resizable = true;
  w.center = true;
  w.decorations = true;
  w.drag_drop_enabled = true;
  w.use_https_scheme = true;
  return w;
}

}  // namespace

std::string_view builtin_identifier() { return build::identifier; }

std::expected<AppContext, std::string> build_context() {
  AppContext context;
  auto& c = context.config;
  c.product_name = std::string(PRODUCT_NAME);
  c.main_binary_name = "Zelk";
  c.version = std::string(VERSION);
  c.identifier = std::string(build::identifier);
  c.windows.push_back(main_window());

  auto& csp = c.security.csp;
  // The literal must end with a space, or the crash report origin would run into the source before
  // it.
  csp["connect-src"] = "'self' ipc: http://ipc.localhost https://ipc.localhost " + std::string(build::crash_report_origin);
  csp["default-src"] = "'self'";
  csp["img-src"] = "'self' data:";
  csp["script-src"] = "'self'";
  csp["style-src"] = "'self' 'unsafe-inline'";

  c.dev_url = "http://localhost:1420/";
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.external_bin = {"binaries/zelkd"};
  c.bundle_defaults = json::Value::object();
  // The {{target}} and {{arch}} marks stay in the text as they are; nothing here fills them in.
  c.plugins["updater"] = json::Value{
      {"endpoints", json::Value::array({std::string(build::release_host) +
                                        "/zelk-releases/desktop/{{target}}/{{arch}}/latest.json"})},
      {"pubkey", std::string(build::updater_pubkey)},
      {"windows", {{"installMode", "passive"}}},
  };

  context.assets = std::make_shared<const EmbeddedFiles>(EmbeddedFiles::compiled());

  // The configuration holds the version as text, the package information the parsed form; both
  // come from VERSION.
  auto version = webshell::parse_semantic_version(VERSION);
  if (!version) return std::unexpected("the compiled version is not a semantic version");
  context.package_info.name = std::string(PRODUCT_NAME);
  context.package_info.version = *version;
  context.package_info.authors = "";
  context.package_info.description = kDescription;
  context.package_info.package_name = PACKAGE_NAME;

  auto acl = build_access_control();
  if (!acl) return std::unexpected(acl.error());
  context.access_control = std::move(*acl);

  context.default_window_icon = webshell::Icon{kIcon, 32, 32};
  return context;
}

}  // namespace zelk::desktop::config
