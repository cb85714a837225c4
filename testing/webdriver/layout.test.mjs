// The window at its smallest: at the configured minimum (1200 by 720) and on a screen smaller
// than that (where the program lowers the minimum to what fits, here 1024 by 600), every screen
// in every language keeps each control inside the window, none cut off, with only the screen's
// own area scrolling; and the Chinese texts are drawn with a real font of the machine.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { Rig, startXvfb } from "./lib/harness.mjs";
import { ANSWERS, installRecorder, rerender } from "./lib/recorder.mjs";

const LANGUAGES = ["en", "es-419", "pt-BR", "ru", "vi", "zh-CN"];

// Controls that a flow brings up (an update offer, a device list, a diagnostics report…), so
// that the measure sees each screen as full as it gets.
const EXPAND = ["#profile-load", "#totp-setup", "#devices-load", "#signin-begin", "#update-check", "#service-diagnostics"];
const AFTER_EXPAND = ["#update-download"];

// Everything on the screen on show that is out of place: a control outside the window or its
// scroll area, a control whose own text or placeholder is cut, a page that scrolls sideways.
function misplaced() {
  const problems = [];
  const name = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ""}${el.dataset.screen ? `[${el.dataset.screen}]` : ""} "${(el.textContent || el.placeholder || "").trim().slice(0, 40)}"`;
  const doc = document.documentElement;
  if (doc.scrollWidth > innerWidth + 1 || doc.scrollHeight > innerHeight + 1) problems.push(`the page scrolls (${doc.scrollWidth}x${doc.scrollHeight})`);
  const area = document.getElementById("screen-area");
  if (area.scrollWidth > area.clientWidth + 1) problems.push(`the screen scrolls sideways (${area.scrollWidth} > ${area.clientWidth})`);
  const controls = [...document.querySelectorAll("header button, #nav button, #screen-area button, #screen-area input, #screen-area select, #screen-area textarea, #screen-area a[href]")]
    .filter((el) => el.getClientRects().length > 0);
  for (const el of controls) {
    const box = el.closest("#nav") ?? el.closest("#screen-area") ?? document.documentElement;
    el.scrollIntoView({ block: "nearest", inline: "nearest" });
    const r = el.getBoundingClientRect();
    const b = box === document.documentElement ? { left: 0, top: 0, right: innerWidth, bottom: innerHeight } : box.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) problems.push(`${name(el)} has no size`);
    if (r.left < b.left - 1 || r.right > b.right + 1) problems.push(`${name(el)} is outside sideways (${Math.round(r.left)}..${Math.round(r.right)} of ${Math.round(b.left)}..${Math.round(b.right)})`);
    if (r.top < Math.max(b.top, 0) - 1 || r.bottom > Math.min(b.bottom, innerHeight) + 1) problems.push(`${name(el)} cannot be scrolled into view`);
    if (el.tagName === "BUTTON" && (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1)) problems.push(`${name(el)} cuts its text`);
    if (el.tagName === "INPUT" && el.placeholder && !el.value) {
      const style = getComputedStyle(el);
      const pen = (misplaced.canvas ??= document.createElement("canvas")).getContext("2d");
      pen.font = style.font;
      const room = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      if (pen.measureText(el.placeholder).width > room + 1) problems.push(`${name(el)} cuts its placeholder`);
    }
  }
  area.scrollTop = 0;
  document.getElementById("nav").scrollTop = 0;
  return problems;
}

async function measureAt(size) {
  const xvfb = await startXvfb({ size });
  const rig = await Rig.start(xvfb, { name: `layout-${size}` });
  try {
    await rig.waitForVersion();
    const [width, height] = size.split("x").map(Number);
    const inner = (await rig.invoke("plugin:window|inner_size")).value;
    assert.deepEqual(inner, { width, height }, "the window fits the screen");
    await rig.session.execute(installRecorder, ANSWERS);
    // Signed in, with sync unlocked: every screen as full as it gets.
    await rig.invoke("plugin:event|emit", { event: "account:changed", payload: {
      state: "active", email: "ann@example.com", workspace: { id: "5d7e9f10-2a3b-4c5d-8e6f-7a8b9c0d1e2f", name: "Team" }, sync_vault: { state: "ready" } } });
    await rerender(rig);
    const screens = await rig.session.execute(() => [...document.querySelectorAll("#nav button")].map((b) => b.dataset.screen));
    const problems = [];
    for (const language of LANGUAGES) {
      await rig.session.execute((l) => document.querySelector(`button[data-language="${l}"]`).click(), language);
      await rig.session.waitFor((l) => document.documentElement.lang === l || (l === "en" && document.documentElement.lang === "en"), { args: [language] });
      await rig.session.waitFor(() => !document.getElementById("device-repair").hidden);
      await rig.session.execute((clicks) => clicks.forEach((s) => document.querySelector(s)?.click()), EXPAND);
      await rig.session.waitFor(() => !!document.getElementById("update-download") && !!document.querySelector("#service-checks li"));
      await rig.session.execute((clicks) => clicks.forEach((s) => document.querySelector(s)?.click()), AFTER_EXPAND);
      await rig.session.waitFor(() => !!document.getElementById("update-install"));
      for (const screen of screens) {
        await rig.session.execute((s) => document.querySelector(`#nav button[data-screen="${s}"]`).click(), screen);
        for (const p of await rig.session.execute(misplaced)) problems.push(`${size} ${language} ${screen}: ${p}`);
      }
      if (language === "ru" || language === "zh-CN") await rig.screenshot(`${language}-${size}`);
    }
    assert.deepEqual(problems, []);
  } finally {
    await rig.stop();
    await xvfb.stop();
  }
}

test("at the configured minimum size every screen is usable in every language", () => measureAt("1200x720"));

test("on a screen smaller than the minimum every screen is still usable in every language", () => measureAt("1024x600"));

test("the Chinese language name is drawn with the machine's Chinese font, not as missing glyphs", async () => {
  const xvfb = await startXvfb();
  const rig = await Rig.start(xvfb, { name: "layout-font" });
  try {
    await rig.waitForVersion();
    const outcome = await rig.session.executeAsync(async () => {
      const button = document.querySelector('button[data-language="zh-CN"]');
      const text = button.textContent;
      const style = getComputedStyle(button);
      // The families the style sheet names for Chinese that this machine has.
      const families = style.fontFamily.split(",").map((f) => f.trim().replace(/^["']|["']$/g, ""));
      const present = [];
      for (const family of families) {
        try {
          await new FontFace(`probe-${present.length}`, `local("${family}")`).load();
          present.push(family);
        } catch {}
      }
      const draw = (font, what) => {
        const canvas = document.createElement("canvas");
        canvas.width = 400;
        canvas.height = 80;
        const ctx = canvas.getContext("2d");
        ctx.font = font;
        ctx.fillText(what, 10, 60);
        return canvas.toDataURL();
      };
      const size = "48px";
      const page = draw(`${size} ${style.fontFamily}`, text);
      return {
        text,
        present,
        sameAsInstalled: present.map((f) => draw(`${size} "${f}"`, text) === page),
        differsFromMissing: page !== draw(`${size} ${style.fontFamily}`, "\u{10FFFD}".repeat([...text].length)),
        blank: page === draw(`${size} ${style.fontFamily}`, ""),
      };
    });
    const found = outcome.value;
    assert.equal(found.text, "简体中文");
    assert.ok(found.present.some((f) => /WenQuanYi|Noto Sans CJK/.test(f)), `a Chinese font of the style sheet is installed: ${found.present}`);
    assert.ok(found.sameAsInstalled.includes(true), "the name is drawn with that font");
    assert.equal(found.blank, false);
    assert.equal(found.differsFromMissing, true, "the glyphs are not the missing-glyph boxes");
  } finally {
    await rig.stop();
    await xvfb.stop();
  }
});

// A catalogue as written: each key with its text (one quoted pair a line, up to the end of the
// object that holds them).
function catalogue(file) {
  const whole = fs.readFileSync(file, "utf8");
  const start = whole.search(/: Catalogue = \{\n/);
  const text = whole.slice(start, whole.indexOf("\n};", start));
  return new Map([...text.matchAll(/^  ("[^"]+"): ("(?:[^"\\]|\\.)*"),?$/gm)].map((m) => [JSON.parse(m[1]), JSON.parse(m[2])]));
}

test("every language's catalogue has each text of the English one, with the same placeholders", () => {
  const web = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..", "..", "apps", "desktop", "shell", "web", "src");
  const english = catalogue(path.join(web, "i18n.ts"));
  assert.ok(english.size > 200, `${english.size} English texts`);
  const placeholders = (t) => [...t.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
  for (const language of LANGUAGES.filter((l) => l !== "en")) {
    const texts = catalogue(path.join(web, "locales", `${language}.ts`));
    const problems = [];
    for (const [key, text] of english) {
      if (!texts.has(key)) {
        if (text !== "") problems.push(`${key} is missing`);
      } else if (placeholders(texts.get(key)).join() !== placeholders(text).join()) {
        problems.push(`${key} has {${placeholders(texts.get(key))}} for {${placeholders(text)}}`);
      }
    }
    for (const key of texts.keys()) if (!english.has(key)) problems.push(`${key} is not an English key`);
    assert.deepEqual(problems, [], language);
  }
});
