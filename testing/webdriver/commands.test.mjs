// Commands from the real window's page: the access list, the refusal texts, the file-access
// scope, a wrong invoke key, and the main window refusing to leave its own pages.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import { once } from "node:events";
import path from "node:path";
import { after, before, test } from "node:test";

import { Rig, startXvfb, waitUntil } from "./lib/harness.mjs";

let xvfb;
let rig;

before(async () => {
  xvfb = await startXvfb();
  rig = await Rig.start(xvfb, { name: "commands" });
  await rig.waitForVersion();
});

after(async () => {
  await rig?.stop();
  await xvfb?.stop();
});

test("granted commands answer, others are refused naming the full command", async () => {
  const cases = [
    ["plugin:app|version", {}, { value: "0.3.21" }],
    ["plugin:app|name", {}, { value: "Zelk" }],
    ["plugin:window|title", {}, { value: "Zelk" }],
    ["plugin:window|is_resizable", {}, { value: true }],
    ["plugin:path|join", { paths: ["/a", "b", "../c"] }, { value: "/a/c" }],
    ["plugin:window|set_title", { value: "hijacked" }, { rejected: "Command plugin:window|set_title not allowed by ACL" }],
    ["plugin:process|exit", { code: 3 }, { rejected: "Command plugin:process|exit not allowed by ACL" }],
    ["plugin:shell|open", { path: "https://example.invalid" }, { rejected: "Command plugin:shell|open not allowed by ACL" }],
    ["plugin:updater|check", {}, { rejected: "Command plugin:updater|check not allowed by ACL" }],
    ["plugin:fs|read_file", { path: "/etc/hostname" }, { rejected: "Command plugin:fs|read_file not allowed by ACL" }],
    ["plugin:window", {}, { rejected: "Command plugin:window not allowed by ACL" }],
    ["plugin:nosuch|thing", {}, { rejected: "Command plugin:nosuch|thing not allowed by ACL" }],
    // An own command from the window's own content reaches the program's dispatcher, which
    // answers names it does not know.
    ["no_such_command", {}, { rejected: "Command no_such_command not found" }],
  ];
  for (const [cmd, args, expected] of cases) {
    assert.deepEqual(await rig.invoke(cmd, args), expected, cmd);
  }
  assert.equal(await rig.session.title(), "Zelk", "the refused set_title changed nothing");
});

test("file commands reach only paths picked during this run", async () => {
  const outside = path.join(rig.dir, "outside.txt");
  fs.writeFileSync(outside, "secret");
  assert.deepEqual(await rig.invoke("plugin:fs|read_text_file", { path: outside, options: {} }), {
    rejected: `forbidden path: ${outside}`,
  });
  const write = await rig.session.executeAsync(
    (p) =>
      window.__WEBSHELL__.invoke("plugin:fs|write_text_file", new TextEncoder().encode("overwritten"), {
        headers: { path: encodeURIComponent(p), options: "{}" },
      }),
    outside,
  );
  assert.deepEqual(write, { rejected: `forbidden path: ${outside}` });
  assert.equal(fs.readFileSync(outside, "utf8"), "secret");
});

test("a call with a wrong invoke key gets no reply at all", async () => {
  const outcome = await rig.session.executeAsync(async () => {
    const call = fetch("ipc://localhost/" + encodeURIComponent("plugin:app|version"), {
      method: "POST",
      headers: { "Content-Type": "application/json", "Webshell-Invoke-Key": "0000000000000000000a" },
      body: "{}",
    }).then(
      (r) => `answered ${r.status}`,
      (e) => `failed ${e}`,
    );
    const silence = new Promise((r) => setTimeout(() => r("no reply"), 1500));
    return Promise.race([call, silence]);
  });
  assert.deepEqual(outcome, { value: "no reply" });
  // The channel still serves calls with the right key afterwards.
  assert.deepEqual(await rig.invoke("plugin:app|version"), { value: "0.3.21" });
});

test("the main window never leaves its own pages: a remote page is neither loaded nor opened", async () => {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<!doctype html><title>remote</title><p>remote</p>");
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const remote = `http://127.0.0.1:${server.address().port}`;
  const refusals = () => rig.log().split("\n").filter((l) => l.includes(`(to ${remote})`));
  try {
    // The document on show is marked, so a reload of the program's own page would be seen too.
    await rig.session.execute(() => (window.__stays = true));
    const handles = await rig.session.windowHandles();
    const ways = [
      ["a script assigning the location", (url) => (window.location.href = `${url}/assigned`), "refused to leave its own pages"],
      ["a link followed in place", (url) => {
        const a = Object.assign(document.createElement("a"), { href: `${url}/linked` });
        document.body.append(a);
        // Past the page's own link handling (on the document), as a page without it would follow it.
        window.addEventListener("click", (e) => e.stopPropagation(), { capture: true, once: true });
        a.click();
        a.remove();
      }, "refused to leave its own pages"],
      ["a form sent elsewhere", (url) => {
        const f = Object.assign(document.createElement("form"), { action: `${url}/posted`, method: "post" });
        document.body.append(f);
        f.submit();
        f.remove();
      }, "refused to leave its own pages"],
      ["a link to a new window, clicked", async (url) => {
        const a = Object.assign(document.createElement("a"), { href: `${url}/opened`, target: "_blank", id: "away" });
        a.textContent = "away";
        document.body.prepend(a);
        window.addEventListener("click", (e) => e.stopPropagation(), { capture: true, once: true });
      }, "refused a new window", "#away"],
    ];
    for (const [what, go, line, click] of ways) {
      const before = refusals().length;
      await rig.session.execute(go, remote);
      if (click) await rig.session.clickElement(click);
      const seen = await waitUntil(() => refusals().slice(before).find((l) => l.includes(line)), { what: `the refusal of ${what}` });
      assert.match(seen, /WARN  webshell: refused .* for window main \(to http:\/\/127\.0\.0\.1:\d+\)$/, what);
      assert.equal(await rig.session.execute(() => window.__stays === true && location.origin), "zelk://localhost", what);
    }
    assert.deepEqual(await rig.session.windowHandles(), handles);
    assert.deepEqual(requests, [], "nothing was asked of the remote host");
    // The program's page goes on answering.
    assert.deepEqual(await rig.invoke("plugin:app|version"), { value: "0.3.21" });
    assert.equal(await rig.session.title(), "Zelk");
  } finally {
    server.close();
  }
});

// The engine keeps the host of the program's own scheme as it is written, escapes and case
// alike, and "zelk://local%68ost" is another origin to it, where every command is refused: the
// window stays on the one spelling of its address it was opened with.
test("the main window refuses every other spelling of its own address and stays usable", async () => {
  const spellings = [
    "zelk://local%68ost/",
    "zelk://LOCAL%68OST/index.html",
    "zelk://%6c%6f%63%61%6c%68%6f%73%74/",
    "zelk://LOCALHOST/",
    "zelk://LocalHost/index.html",
    "zelk://localhost./",
    "zelk://localhost%2e/",
    // Full-width letters: kept as their escaped UTF-8, never folded to "localhost".
    "zelk://\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54/",
  ];
  await rig.session.execute(() => (window.__stays = true));
  const href = await rig.session.execute(() => location.href);
  try {
    await refuseEach(spellings, href);
  } finally {
    // A window left at another spelling would fail the tests after this one too.
    if ((await rig.session.url()) !== href) {
      await rig.session.navigate(href);
      await rig.waitForVersion();
    }
  }
});

async function refuseEach(spellings, href) {
  for (const spelling of spellings) {
    const origin = await rig.session.execute((s) => `zelk://${new URL(s).host}`, spelling);
    const line = `refused to leave its own pages for window main (to ${origin})`;
    const before = rig.log().split("\n").filter((l) => l.endsWith(line)).length;
    await rig.session.execute((s) => (window.location.href = s), spelling);
    await waitUntil(() => rig.log().split("\n").filter((l) => l.endsWith(line)).length > before, {
      what: `the refusal of ${spelling}`,
    });
    assert.deepEqual(
      await rig.session.execute(() => ({ stays: window.__stays === true, origin: location.origin, href: location.href })),
      { stays: true, origin: "zelk://localhost", href },
      spelling,
    );
    assert.deepEqual(await rig.invoke("plugin:app|version"), { value: "0.3.21" }, spelling);
  }
}

test("the page's log records stay one line each in desktop.log", async () => {
  const forged = "2026-01-01T00:00:00.000Z ERROR zelk_desktop_lib::daemon: forged by the page";
  const reply = await rig.invoke("plugin:log|log", {
    level: 5,
    message: `page record\n${forged}\r\n${forged}\u2028${forged}`,
    keyValues: { "key\n": `value\r${forged}` },
  });
  assert.deepEqual(reply, { value: null });
  const lines = rig.log().split("\n");
  assert.ok(!lines.some((l) => l.startsWith("2026-01-01T00:00:00.000Z")), rig.log());
  const own = lines.filter((l) => l.includes("page record"));
  assert.equal(own.length, 1, rig.log());
  assert.match(own[0], / ERROR webview: page record\\n2026-01-01T00:00:00\.000Z ERROR /);
  assert.ok(own[0].includes("\\r\\n") && own[0].includes("\\u{2028}") && own[0].includes("key\\n=value\\r"), own[0]);
});

test("events reach the page's listeners until they unlisten", async () => {
  const outcome = await rig.session.executeAsync(async () => {
    const shell = window.__WEBSHELL__;
    const heard = [];
    const handler = shell.transformCallback((e) => heard.push(e));
    const eventId = await shell.invoke("plugin:event|listen", { event: "test:ping", target: { kind: "Any" }, handler });
    await shell.invoke("plugin:event|emit", { event: "test:ping", payload: { n: 1, text: "\u2028</script>" } });
    await shell.invoke("plugin:event|emit", { event: "test:other", payload: 2 });
    for (let i = 0; i < 50 && heard.length < 1; i++) await new Promise((r) => setTimeout(r, 20));
    await shell.invoke("plugin:event|unlisten", { event: "test:ping", eventId });
    await shell.invoke("plugin:event|emit", { event: "test:ping", payload: { n: 2 } });
    await new Promise((r) => setTimeout(r, 300));
    const badName = await shell.invoke("plugin:event|emit", { event: "no spaces", payload: 0 }).catch((e) => e);
    return { heard, eventId, badName };
  });
  const { heard, eventId, badName } = outcome.value;
  assert.equal(heard.length, 1, JSON.stringify(heard));
  assert.deepEqual(heard[0], { event: "test:ping", id: eventId, payload: { n: 1, text: "\u2028</script>" } });
  assert.match(badName, /^invalid args `event` for command `emit`/);
});

test("an event's payload reaches every listener as its JSON spells it, in the order emitted", async () => {
  // Texts, not values: a payload made by JSON.parse keeps a member named "__proto__" as its own.
  const payloads = [
    '{"__proto__":{"polluted":true},"n":1}',
    '{"a":{"__proto__":[1,2]},"constructor":"c","toString":0}',
    '{"text":"\\u2028\\u2029</script><!--é😀","nul":"\\u0000"}',
    '[9007199254740991,-0.5,1e300,true,null,""]',
    '"a lone string"',
  ];
  const outcome = await rig.session.executeAsync(async (texts) => {
    const shell = window.__WEBSHELL__;
    const heard = { first: [], second: [] };
    const first = shell.transformCallback((e) => heard.first.push(e.payload));
    const second = shell.transformCallback((e) => heard.second.push(e.payload));
    const ids = [];
    for (const handler of [first, second]) {
      ids.push(await shell.invoke("plugin:event|listen", { event: "test:payload", target: { kind: "Any" }, handler }));
    }
    for (const text of texts) await shell.invoke("plugin:event|emit", { event: "test:payload", payload: JSON.parse(text) });
    for (let i = 0; i < 100 && heard.second.length < texts.length; i++) await new Promise((r) => setTimeout(r, 20));
    for (const eventId of ids) await shell.invoke("plugin:event|unlisten", { event: "test:payload", eventId });
    const describe = (p) => ({
      json: JSON.stringify(p),
      plain: p === null || typeof p !== "object" || Object.getPrototypeOf(p) === Object.prototype || Array.isArray(p),
      polluted: typeof p === "object" && p !== null && "polluted" in p && !Object.hasOwn(p, "polluted"),
    });
    return { first: heard.first.map(describe), second: heard.second.map(describe) };
  }, payloads);
  // The shell reads a payload into its value type, whose objects keep their members sorted.
  const sorted = (v) => (Array.isArray(v) ? v.map(sorted) : v && typeof v === "object"
    ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])])) : v);
  const expected = payloads.map((text) => ({ json: JSON.stringify(sorted(JSON.parse(text))), plain: true, polluted: false }));
  assert.deepEqual(outcome.value.first, expected);
  assert.deepEqual(outcome.value.second, expected);
});

test("the main window opens at its configured size", async () => {
  assert.deepEqual(await rig.invoke("plugin:window|inner_size"), { value: { width: 1440, height: 900 } });
  assert.deepEqual(await rig.invoke("plugin:window|is_decorated"), { value: true });
});
