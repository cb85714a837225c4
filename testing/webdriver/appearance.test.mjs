// The page and the controls the engine draws stay in one scheme while the desktop changes: the
// portal stand-in plays the desktop, switching between dark and light while the program runs.
import assert from "node:assert/strict";
import { test } from "node:test";

import { Rig, portalSetColorScheme, portalWrapper, scratchDir, xvfbForFile, zelkBinary } from "./lib/harness.mjs";

const xvfb = xvfbForFile();

// What the page shows: its theme, the scheme of its root and of the theme select (the controls
// take theirs from the root), and the desktop's scheme as the engine reports it.
function shown(session) {
  return session.execute(() => ({
    theme: document.documentElement.getAttribute("data-theme"),
    root: getComputedStyle(document.documentElement).colorScheme,
    select: getComputedStyle(document.getElementById("theme-choice")).colorScheme,
    desktop: matchMedia("(prefers-color-scheme: light)").matches ? "light" : "dark",
  }));
}

async function waitShown(session, want) {
  return session.waitFor(
    (w) => {
      const select = document.getElementById("theme-choice");
      const now = {
        theme: document.documentElement.getAttribute("data-theme"),
        root: getComputedStyle(document.documentElement).colorScheme,
        select: select ? getComputedStyle(select).colorScheme : null,
        desktop: matchMedia("(prefers-color-scheme: light)").matches ? "light" : "dark",
      };
      return Object.entries(w).every(([k, v]) => now[k] === v) ? now : null;
    },
    { args: [want], timeoutMs: 30000 },
  );
}

async function pickTheme(session, choice) {
  await session.execute((c) => {
    const select = document.getElementById("theme-choice");
    select.value = c;
    select.dispatchEvent(new Event("change"));
  }, choice);
}

test("under System the page follows the desktop's changes, and a chosen theme holds page and controls", async () => {
  const dir = scratchDir("appearance-portal");
  const rig = await Rig.start(xvfb(), { name: "appearance", env: { ZELK_BIN: portalWrapper(dir, zelkBinary(), 1) } });
  try {
    await rig.waitForVersion();
    await rig.session.execute(() => document.getElementById("nav-settings").click());
    // The desktop is dark at start.
    assert.deepEqual(await waitShown(rig.session, { theme: "dark" }), { theme: "dark", root: "dark", select: "dark", desktop: "dark" });

    // The desktop turns light, then dark again: page and controls follow each time.
    portalSetColorScheme(dir, 2);
    const light = { theme: "light", root: "light", select: "light", desktop: "light" };
    assert.deepEqual(await waitShown(rig.session, light), light);
    portalSetColorScheme(dir, 1);
    const dark = { theme: "dark", root: "dark", select: "dark", desktop: "dark" };
    assert.deepEqual(await waitShown(rig.session, dark), dark);

    // A theme of its own: the window's scheme follows the stored setting, and page and controls
    // take the theme.
    await pickTheme(rig.session, "light");
    assert.deepEqual(await waitShown(rig.session, { theme: "light", desktop: "light" }),
                     { theme: "light", root: "light", select: "light", desktop: "light" });
    // Back to System: the page takes the desktop's dark again.
    await pickTheme(rig.session, "system");
    assert.deepEqual(await waitShown(rig.session, { theme: "dark", desktop: "dark" }),
                     { theme: "dark", root: "dark", select: "dark", desktop: "dark" });

    // The page's own copy of the theme may differ from the window's (it is kept in the page's
    // storage): the controls then follow the page, not the desktop.
    await rig.session.execute(() => localStorage.setItem("zelk-theme", "light"));
    await rig.session.refresh();
    await rig.waitForVersion();
    assert.deepEqual(await shown(rig.session), { theme: "light", root: "light", select: "light", desktop: "dark" });
  } catch (error) {
    console.log(rig.output);
    throw error;
  } finally {
    await rig.stop();
  }
});
