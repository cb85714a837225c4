#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <string>

#include "support/window_session.hpp"
#include "window/appearance.hpp"

namespace zelk::desktop::window {
namespace {

using namespace std::chrono_literals;
using testing::PortalStandIn;
using testing::spin_for;
using testing::spin_until;

// Both the bare number and a number inside one, two or three variants must be understood, since
// callers may hand over a value at any depth. The type counts as much as the number: "int32 1",
// "<byte 1>" and the tuple "(uint32 1,)" all hold a 1 but stay Unknown, and so does the uint32
// value 7, which is outside the known range.
TEST(WindowAppearanceRule, PortalValuesUnwrapAnyNumberOfVariantLayers) {
  struct Case {
    const char* text;  // GVariant text form
    PortalScheme scheme;
  };
  const Case cases[] = {
      {"uint32 1", PortalScheme::Dark},
      {"uint32 2", PortalScheme::Light},
      {"uint32 0", PortalScheme::Unknown},
      {"uint32 7", PortalScheme::Unknown},
      {"<uint32 1>", PortalScheme::Dark},
      {"<<uint32 2>>", PortalScheme::Light},
      {"<<<uint32 1>>>", PortalScheme::Dark},
      {"<<uint32 0>>", PortalScheme::Unknown},
      {"int32 1", PortalScheme::Unknown},
      {"<'dark'>", PortalScheme::Unknown},
      {"<byte 1>", PortalScheme::Unknown},
      {"(uint32 1,)", PortalScheme::Unknown},
  };
  for (const auto& c : cases) {
    GVariant* v = g_variant_parse(nullptr, c.text, nullptr, nullptr, nullptr);
    ASSERT_NE(v, nullptr) << c.text;
    g_variant_ref_sink(v);
    EXPECT_EQ(portal_scheme_from_value(v), c.scheme) << c.text;
    g_variant_unref(v);
  }
  // A null value must be accepted and give Unknown, not crash.
  EXPECT_EQ(portal_scheme_from_value(nullptr), PortalScheme::Unknown);
}

// A preference of Light or Dark settles it alone. Under System a portal answer of Dark or Light
// comes next, and the theme name counts when the scheme is Unknown. So System, Light and
// "Adwaita-dark" give light, while System, Unknown and the same name give dark. The name matches
// on "dark" anywhere in it and in any case, as "DarkStar" and "HighContrastDARK" show; an empty or
// null name means light.
TEST(WindowAppearanceRule, DecidesByPreferenceThenPortalThenThemeName) {
  struct Case {
    Theme preference;
    PortalScheme scheme;
    const char* theme_name;
    bool dark;
  };
  const Case cases[] = {
      {Theme::System, PortalScheme::Unknown, "Adwaita-dark", true},
      {Theme::System, PortalScheme::Dark, "Adwaita", true},
      {Theme::System, PortalScheme::Light, "Adwaita-dark", false},
      {Theme::Light, PortalScheme::Dark, "Adwaita-dark", false},
      {Theme::Dark, PortalScheme::Unknown, nullptr, true},
      {Theme::Dark, PortalScheme::Light, "Adwaita", true},
      {Theme::System, PortalScheme::Unknown, "HighContrastDARK", true},
      {Theme::System, PortalScheme::Unknown, "Yaru-Dark", true},
      {Theme::System, PortalScheme::Unknown, "DarkStar", true},
      {Theme::System, PortalScheme::Unknown, "Adwaita", false},
      {Theme::System, PortalScheme::Unknown, "", false},
      {Theme::System, PortalScheme::Unknown, nullptr, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_dark(c.preference, c.scheme, c.theme_name), c.dark)
        << static_cast<int>(c.preference) << " " << static_cast<int>(c.scheme) << " "
        << (c.theme_name ? c.theme_name : "(unset)");
}

// The real GTK settings object on an Xvfb screen, and the portal stand-in on a private session
// bus.
class WindowAppearance : public ::testing::Test {
 protected:
  // The theme name and the flag are reset first and the main loop is turned, so that reactions to
  // the reset are over before counting starts. The notify handler is connected last; from then on
  // writes_ counts notifications of the flag.
  void SetUp() override {
    std::string why;
    if (!testing::ensure_gtk_session(&why)) GTEST_FAIL() << "no desktop session for the test: " << why;
    settings_ = gtk_settings_get_default();
    ASSERT_NE(settings_, nullptr);
    set_theme_name("Adwaita");
    g_object_set(settings_, "gtk-application-prefer-dark-theme", FALSE, nullptr);
    spin_for(50ms);
    writes_ = 0;
    handler_ = g_signal_connect(settings_, "notify::gtk-application-prefer-dark-theme",
                                G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) { ++*static_cast<int*>(data); }),
                                &writes_);
  }
  // The guards cover a SetUp that failed before settings_ or handler_ was set. The handler must go
  // because it holds a pointer to this fixture's writes_, while the settings object outlives the
  // fixture. The loop is turned after the portal stops so that the loss of its name is dealt with
  // here and not in the next test.
  void TearDown() override {
    if (settings_ && handler_) g_signal_handler_disconnect(settings_, handler_);
    portal_.stop();
    spin_for(50ms);
  }

  // A null name is passed on as the property's value and does not end the argument list; the
  // nullptr after it does. Tests use this to unset the theme name.
  void set_theme_name(const char* name) { g_object_set(settings_, "gtk-theme-name", name, nullptr); }
  // The local is a gboolean, which is an int, because g_object_get writes that many bytes; a C++
  // bool would be too small.
  bool prefer_dark() const {
    gboolean v = FALSE;
    g_object_get(settings_, "gtk-application-prefer-dark-theme", &v, nullptr);
    return v;
  }
  // value() throws when there is no snapshot, so the tests call these three helpers after
  // install_appearance_watcher.
  PortalScheme scheme() const { return appearance_snapshot().value().portal_scheme; }
  std::uint64_t runs() const { return appearance_snapshot().value().apply_runs; }
  bool idle() const { return !appearance_snapshot().value().apply_scheduled; }
  // Waits until the watcher has seen what the portal said and the queued run has happened.
  bool settle_on(PortalScheme expected) {
    return spin_until([&] { return scheme() == expected && idle(); });
  }

  GtkSettings* settings_ = nullptr;
  gulong handler_ = 0;
  int writes_ = 0;
  PortalStandIn portal_;
};

// Walks one watcher through Dark, Light and no preference. The flag is checked straight after the
// install without turning the main loop, so the first read and its application must be finished
// when the install returns.
TEST_F(WindowAppearance, FollowsThePortalsColourSchemeLive) {
  ASSERT_TRUE(portal_.start(1, 2));  // dark, wrapped twice as the portal does
  install_appearance_watcher(Theme::System);
  EXPECT_EQ(scheme(), PortalScheme::Dark);
  EXPECT_TRUE(prefer_dark());  // applied at once, theme name Adwaita notwithstanding

  ASSERT_TRUE(portal_.set_color_scheme(2, 2, true));
  ASSERT_TRUE(settle_on(PortalScheme::Light));
  EXPECT_FALSE(prefer_dark());

  // A result that must not change gives no condition to wait for, so the test turns the loop for a
  // fixed time and looks again.
  set_theme_name("Adwaita-dark");  // the portal's answer still wins
  spin_for(100ms);
  EXPECT_FALSE(prefer_dark());

  ASSERT_TRUE(portal_.set_color_scheme(0, 1, true));  // no preference: the theme name decides
  ASSERT_TRUE(settle_on(PortalScheme::Unknown));
  EXPECT_TRUE(prefer_dark());
}

// The portal says Light throughout, and each signal before the last departs from the proper form
// in one respect. The waits before the count is taken let runs left over from the install finish,
// since they would otherwise be added to it.
TEST_F(WindowAppearance, IgnoresOtherSettingsAndMalformedSignals) {
  ASSERT_TRUE(portal_.start(2, 1));
  install_appearance_watcher(Theme::System);
  ASSERT_EQ(scheme(), PortalScheme::Light);
  ASSERT_TRUE(spin_until([&] { return idle(); }));
  spin_for(100ms);
  const auto before = runs();

  const char* iface = "org.freedesktop.portal.Settings";
  // In turn: another key, another namespace, no value at all, a plain uint32 where the signature
  // needs a variant, and a misspelt signal name.
  ASSERT_TRUE(portal_.emit_signal(iface, "SettingChanged", "ssv", "[<'org.freedesktop.appearance'>, <'contrast'>, <<uint32 1>>]"));
  ASSERT_TRUE(portal_.emit_signal(iface, "SettingChanged", "ssv", "[<'org.gnome.desktop.interface'>, <'color-scheme'>, <<uint32 1>>]"));
  ASSERT_TRUE(portal_.emit_signal(iface, "SettingChanged", "ss", "[<'org.freedesktop.appearance'>, <'color-scheme'>]"));
  ASSERT_TRUE(portal_.emit_signal(iface, "SettingChanged", "ssu", "[<'org.freedesktop.appearance'>, <'color-scheme'>, <uint32 1>]"));
  ASSERT_TRUE(portal_.emit_signal(iface, "SettingsChanged", "ssv", "[<'org.freedesktop.appearance'>, <'color-scheme'>, <<uint32 1>>]"));
  // A last, well-formed signal shows that the ones before it have all been delivered.
  ASSERT_TRUE(portal_.set_color_scheme(2, 1, true));
  ASSERT_TRUE(spin_until([&] { return runs() > before && idle(); }));
  // The closing signal repeats Light, the scheme already known, and still causes a run: runs are
  // queued by accepted signals, not by changed values.
  EXPECT_EQ(runs(), before + 1);
  EXPECT_EQ(scheme(), PortalScheme::Light);
  EXPECT_FALSE(prefer_dark());
}

TEST_F(WindowAppearance, PortalLeavingAndComingBackIsReadAgain) {
  set_theme_name("Adwaita-dark");
  ASSERT_TRUE(portal_.start(2, 2));
  install_appearance_watcher(Theme::System);
  EXPECT_FALSE(prefer_dark());

  portal_.stop();  // the owner watcher makes the scheme unknown; the theme name decides
  ASSERT_TRUE(settle_on(PortalScheme::Unknown));
  EXPECT_TRUE(prefer_dark());

  ASSERT_TRUE(portal_.start(2, 2));  // read anew when the name has an owner again
  ASSERT_TRUE(settle_on(PortalScheme::Light));
  EXPECT_FALSE(prefer_dark());
}

TEST_F(WindowAppearance, WithoutAPortalTheThemeNameDecides) {
  // If a portal still owned the name, its answer would outrank the theme name and the checks below
  // would mean nothing.
  ASSERT_FALSE(testing::name_has_owner("org.freedesktop.portal.Desktop"));
  set_theme_name("HighContrastDARK");
  install_appearance_watcher(Theme::System);
  EXPECT_TRUE(appearance_snapshot()->has_portal);  // the proxy exists; its name has no owner
  EXPECT_EQ(scheme(), PortalScheme::Unknown);
  EXPECT_TRUE(prefer_dark());

  set_theme_name(nullptr);  // unset: light
  ASSERT_TRUE(spin_until([&] { return !prefer_dark(); }));

  set_theme_name("Adwaita-dark");
  ASSERT_TRUE(spin_until([&] { return prefer_dark(); }));
}

// The portal starts at Light and the preference at Dark, so the two disagree and the flag shows
// which one won.
TEST_F(WindowAppearance, ThePreferenceOverridesTheDesktopAndAppliesAtOnce) {
  ASSERT_TRUE(portal_.start(2, 2));
  install_appearance_watcher(Theme::Dark);
  EXPECT_TRUE(prefer_dark());

  set_theme_preference(Theme::Light);  // not deferred: no main-loop turn needed
  EXPECT_FALSE(prefer_dark());
  // The watcher goes on recording the portal's scheme while a fixed preference hides it. That is
  // why the switch back to System below gives dark at once, with no wait for the portal.
  ASSERT_TRUE(portal_.set_color_scheme(1, 2, true));
  ASSERT_TRUE(settle_on(PortalScheme::Dark));
  EXPECT_FALSE(prefer_dark());

  set_theme_preference(Theme::System);
  EXPECT_TRUE(prefer_dark());
  EXPECT_EQ(appearance_snapshot()->preference, Theme::System);
}

TEST_F(WindowAppearance, BurstsCollapseIntoOneDeferredRunAndEqualValuesAreNotWritten) {
  install_appearance_watcher(Theme::System);
  ASSERT_TRUE(spin_until([&] { return idle(); }));
  spin_for(100ms);
  ASSERT_FALSE(prefer_dark());
  const auto before = runs();
  writes_ = 0;

  // The main loop does not turn between these five changes and the next two checks, so the queued
  // run cannot have happened yet.
  for (const char* name : {"Adwaita", "Foo", "Bar", "Baz", "Adwaita"}) set_theme_name(name);
  EXPECT_FALSE(idle());  // one run is queued
  EXPECT_EQ(runs(), before);
  ASSERT_TRUE(spin_until([&] { return idle() && runs() > before; }));
  spin_for(150ms);  // nothing more follows
  EXPECT_EQ(runs(), before + 1);
  // The decision (light) equals the setting, so nothing was written and nothing more followed.
  EXPECT_EQ(writes_, 0);

  // A write causes exactly one more run, which writes nothing.
  set_theme_name("Adwaita-dark");
  // The count goes up by three in all: one run for the burst, one for the new theme name, which
  // writes the flag, and one set off by that write's own notification. The third finds the flag
  // already equal to the decision and writes nothing, which is what ends the chain.
  ASSERT_TRUE(spin_until([&] { return idle() && runs() >= before + 3; }));
  spin_for(150ms);
  EXPECT_TRUE(prefer_dark());
  EXPECT_EQ(writes_, 1);
  EXPECT_EQ(runs(), before + 3);
}

// The portal holds Light but the theme name is dark, so a dark flag shows that the portal's value
// was not used.
TEST_F(WindowAppearance, AFailingOrSlowPortalCountsAsUnknown) {
  set_theme_name("Adwaita-dark");
  ASSERT_TRUE(portal_.start(2, 2));
  ASSERT_TRUE(portal_.set_read_error("org.freedesktop.DBus.Error.AccessDenied"));
  install_appearance_watcher(Theme::System);
  EXPECT_EQ(scheme(), PortalScheme::Unknown);
  EXPECT_TRUE(prefer_dark());

  ASSERT_TRUE(portal_.set_read_error(""));
  ASSERT_TRUE(portal_.set_read_delay(4000));
  const auto start = std::chrono::steady_clock::now();
  // A second install in the same process reads the portal again and blocks while it waits. The
  // bounds below show that it does wait, for at least 900 ms, but gives up before the 4000 ms
  // answer comes.
  install_appearance_watcher(Theme::System);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(scheme(), PortalScheme::Unknown);
  EXPECT_LT(took, 3500ms);  // well short of the portal's 4 s delay
  EXPECT_GE(took, 900ms);
  EXPECT_TRUE(prefer_dark());
}

}  // namespace
}  // namespace zelk::desktop::window
