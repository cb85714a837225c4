// The program as one window: the navigation between its screens (by pointer and by keyboard),
// the header that always shows the account and the background service, and the screen on show
// kept across a restart of the program.
import assert from "node:assert/strict";
import { test } from "node:test";

import { Rig, xvfbForFile } from "./lib/harness.mjs";

const xvfb = xvfbForFile();

const SCREENS = ["account", "workspaces", "sync", "automation", "device", "service", "settings", "about"];
const TAB = "\uE004";
const ENTER = "\uE007";
const DOWN = "\uE015";
const END = "\uE010";

// What the page shows now: the screen the navigation marks, the panels on show, and whether both
// statuses of the header are inside the window.
function shown(rig) {
  return rig.session.execute(() => {
    const inView = (el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
    };
    return {
      current: [...document.querySelectorAll("#nav button[aria-current='page']")].map((b) => b.dataset.screen),
      visible: [...document.querySelectorAll("[data-screen-panel]")].filter((p) => !p.hidden && p.getClientRects().length).map((p) => p.dataset.screenPanel),
      statuses: ["status-account", "status-daemon"].every((id) => inView(document.getElementById(id))),
      focused: document.activeElement?.dataset?.screen ?? document.activeElement?.id ?? null,
    };
  });
}

test("the navigation reaches every screen, by pointer and by keyboard, under a header that stays in view", async () => {
  const rig = await Rig.start(xvfb(), { name: "navigation" });
  try {
    await rig.waitForVersion();
    assert.deepEqual(await rig.session.execute(() => [...document.querySelectorAll("#nav button")].map((b) => b.dataset.screen)), SCREENS);
    assert.deepEqual((await shown(rig)).current, ["account"], "a first start opens the account");

    for (const screen of SCREENS) {
      await rig.session.execute((s) => document.querySelector(`#nav button[data-screen="${s}"]`).click(), screen);
      const now = await shown(rig);
      assert.deepEqual([now.current, now.visible], [[screen], [screen]], screen);
      assert.ok(now.statuses, `both statuses in view on ${screen}`);
      // A long screen scrolls inside its area; the header stays put.
      await rig.session.execute(() => document.getElementById("screen-area").scrollTo(0, 1e6));
      assert.ok((await shown(rig)).statuses, `both statuses in view on ${screen} scrolled down`);
    }

    // The keyboard: Tab reaches the navigation, the arrows move along it, Enter opens a screen.
    await rig.session.execute(() => {
      document.querySelector('#nav button[data-screen="account"]').click();
      document.activeElement?.blur();
    });
    let focused = null;
    for (let i = 0; i < 10 && focused !== "account"; i++) {
      await rig.session.pressKeys(TAB);
      focused = (await shown(rig)).focused;
    }
    assert.equal(focused, "account", "Tab reaches the navigation");
    await rig.session.pressKeys(DOWN, DOWN);
    assert.deepEqual(await shown(rig).then((s) => [s.focused, s.current, s.visible]), ["sync", ["sync"], ["sync"]]);
    await rig.session.pressKeys(END);
    assert.deepEqual(await shown(rig).then((s) => [s.focused, s.current]), ["about", ["about"]]);
    await rig.session.pressKeys(DOWN);
    assert.equal((await shown(rig)).current[0], "account", "the arrows wrap around");
    await rig.session.execute(() => document.querySelector('#nav button[data-screen="service"]').focus());
    await rig.session.pressKeys(ENTER);
    assert.deepEqual((await shown(rig)).visible, ["service"]);

    // The header's statuses lead to their screens, and show what the program announces.
    await rig.session.execute(() => document.getElementById("status-account").click());
    assert.deepEqual((await shown(rig)).visible, ["account"]);
    await rig.session.execute(() => document.getElementById("status-daemon").click());
    assert.deepEqual((await shown(rig)).visible, ["service"]);
    const daemon = (await rig.invoke("daemon_status")).value;
    const header = await rig.session.waitFor(
      (state) => {
        const item = document.getElementById("status-daemon");
        return item.dataset.state === state ? item.textContent : null;
      },
      { args: [daemon.state] },
    );
    assert.match(header, /Background service/);
  } finally {
    await rig.stop();
  }
});

test("a restart of the program comes back to the screen that was on show", async () => {
  const rig = await Rig.start(xvfb(), { name: "navigation-restart" });
  try {
    await rig.waitForVersion();
    await rig.session.execute(() => document.querySelector('#nav button[data-screen="automation"]').click());
    assert.deepEqual((await shown(rig)).visible, ["automation"]);
    const first = rig.pid();
    await rig.restart();
    await rig.waitForVersion();
    assert.notEqual(rig.pid(), first, "a new process");
    const after = await shown(rig);
    assert.deepEqual([after.current, after.visible], [["automation"], ["automation"]]);

    // A stored screen the program no longer has opens the first one.
    await rig.session.execute(() => localStorage.setItem("zelk-screen", "no-such-screen"));
    await rig.session.refresh();
    await rig.waitForVersion();
    assert.deepEqual((await shown(rig)).visible, ["account"]);
  } finally {
    await rig.stop();
  }
});
