// The entry page in the real window: served from the embedded files under its content-security
// policy, the theme set before the first paint, client routes falling back to the entry page.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import http from "node:http";
import { once } from "node:events";
import { after, before, test } from "node:test";

import { Rig, startXvfb } from "./lib/harness.mjs";

let xvfb;
let rig;

before(async () => {
  xvfb = await startXvfb();
  rig = await Rig.start(xvfb, { name: "page" });
});

after(async () => {
  await rig?.stop();
  await xvfb?.stop();
});

function directives(policy) {
  const map = new Map();
  for (const part of policy.split(";")) {
    const [name, ...sources] = part.trim().split(/\s+/);
    if (name) map.set(name, sources);
  }
  return map;
}

// Fetches a path of the page's own origin from inside the page: status, headers, body (base64).
function fetchInPage(path) {
  return rig.session.executeAsync(async (p) => {
    const r = await fetch(p);
    const bytes = new Uint8Array(await r.arrayBuffer());
    let binary = "";
    for (const b of bytes) binary += String.fromCharCode(b);
    return {
      status: r.status,
      type: r.headers.get("Content-Type"),
      csp: r.headers.get("Content-Security-Policy"),
      body: btoa(binary),
    };
  }, path);
}

const sha256Source = (buffer) => `'sha256-${crypto.createHash("sha256").update(buffer).digest("base64")}'`;

test("the entry page loads from the embedded files and shows the program's version", async () => {
  assert.equal(await rig.waitForVersion(), "0.3.21");
  const url = await rig.session.url();
  assert.equal(url, "zelk://localhost/index.html");
  assert.equal(await rig.session.title(), "Zelk");
  await rig.screenshot("entry-page");
});

test("the entry page's policy names every script hash, the inline one and a fresh nonce", async () => {
  await rig.waitForVersion();
  const first = (await fetchInPage("/index.html")).value;
  const second = (await fetchInPage("/index.html")).value;
  assert.equal(first.status, 200);
  assert.match(first.type, /^text\/html/);

  const policy = directives(first.csp);
  assert.deepEqual(policy.get("default-src"), ["'self'"]);
  assert.deepEqual(policy.get("img-src"), ["'self'", "data:"]);
  assert.equal(policy.get("connect-src").slice(0, 4).join(" "), "'self' ipc: http://ipc.localhost https://ipc.localhost");
  const scriptSrc = policy.get("script-src");
  const hashes = scriptSrc.filter((s) => s.startsWith("'sha256-"));
  const nonces = scriptSrc.filter((s) => s.startsWith("'nonce-"));
  assert.equal(scriptSrc[0], "'self'");
  assert.equal(hashes.length, 8, `7 script files and the inline script: ${scriptSrc.join(" ")}`);
  for (const h of hashes) assert.equal(h.length, 53);
  assert.equal(nonces.length, 1);
  assert.match(nonces[0], /^'nonce-\d+'$/);
  assert.ok(policy.get("style-src").includes(nonces[0]), "style-src carries the same nonce");
  assert.ok(policy.get("style-src").includes("'unsafe-inline'"));

  const secondNonce = directives(second.csp).get("script-src").find((s) => s.startsWith("'nonce-"));
  assert.notEqual(secondNonce, nonces[0], "each response gets its own nonce");

  // The inline theme script is hashed exactly as written between its tags.
  const html = Buffer.from(first.body, "base64").toString("utf8");
  const inline = /<script>([\s\S]*?)<\/script>/.exec(html)[1];
  assert.ok(hashes.includes(sha256Source(Buffer.from(inline, "utf8"))), "the inline script's hash is listed");

  // Each script file (the main one and the modules it loads on demand) is served as the very
  // bytes whose hash the policy names.
  const main = /<script type="module" crossorigin src="([^"]+)"/.exec(html)[1];
  const mainFile = (await fetchInPage(main)).value;
  const mainText = Buffer.from(mainFile.body, "base64").toString("utf8");
  const modules = [...new Set([...mainText.matchAll(/"\.\/([A-Za-z0-9_-]+\.js)"/g)].map((m) => `/assets/${m[1]}`))];
  const scripts = [main, ...modules];
  assert.equal(scripts.length, 7, `scripts: ${scripts.join(", ")}`);
  for (const script of scripts) {
    const file = (await fetchInPage(script)).value;
    assert.equal(file.status, 200);
    assert.match(file.type, /^text\/javascript/);
    assert.equal(file.csp, null, "only HTML carries the policy");
    assert.ok(hashes.includes(sha256Source(Buffer.from(file.body, "base64"))), `${script} is hashed`);
  }

  // A module loaded on demand runs under the policy: the language picker switches the texts.
  const heading = await rig.session.executeAsync(async () => {
    document.querySelector('button[data-language="zh-CN"]').click();
    for (let i = 0; i < 100; i++) {
      const h = document.getElementById("app-version")?.closest(".card")?.querySelector("h2");
      if (h && h.textContent !== "About") return h.textContent;
      await new Promise((r) => setTimeout(r, 50));
    }
    return null;
  });
  assert.equal(heading.value, "关于");
});

test("a client route and an unknown path fall back to the entry page with its policy", async () => {
  await rig.session.navigate("zelk://localhost/profiles/42/");
  assert.equal(await rig.waitForVersion(), "0.3.21");
  const fallback = (await fetchInPage("/no/such/page")).value;
  assert.equal(fallback.status, 200);
  assert.match(Buffer.from(fallback.body, "base64").toString("utf8"), /<div id="root"><\/div>/);
  assert.ok(fallback.csp.includes("'nonce-"));
  await rig.session.navigate("zelk://localhost/index.html");
});

test("the stored theme applies before the first paint and a missing one follows the system", async () => {
  const themeAfterReload = async (stored) => {
    await rig.session.execute((v) => {
      if (v === null) localStorage.removeItem("zelk-theme");
      else localStorage.setItem("zelk-theme", v);
    }, stored);
    await rig.session.refresh();
    await rig.waitForVersion();
    return rig.session.execute(() => document.documentElement.getAttribute("data-theme"));
  };
  const system = await rig.session.execute(() => (matchMedia("(prefers-color-scheme: light)").matches ? "light" : "dark"));
  assert.equal(await themeAfterReload("light"), "light");
  assert.equal(await themeAfterReload("dark"), "dark");
  assert.equal(await themeAfterReload("system"), system);
  assert.equal(await themeAfterReload("purple"), system);
  assert.equal(await themeAfterReload(null), system);
});

test("the policy keeps the page from connecting to or loading images from another origin", async () => {
  let requests = 0;
  const server = http.createServer((req, res) => {
    requests += 1;
    res.writeHead(200, { "Content-Type": "image/svg+xml", "Access-Control-Allow-Origin": "*" });
    res.end('<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>');
  });
  // A WebSocket handshake arrives as an upgrade, not as a request.
  server.on("upgrade", (req, socket) => {
    requests += 1;
    socket.destroy();
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  try {
    await rig.waitForVersion();
    const other = `http://127.0.0.1:${server.address().port}`;
    const outcome = (
      await rig.session.executeAsync(async (origin) => {
        const loads = (src) =>
          new Promise((resolve) => {
            const img = new Image();
            img.onload = () => resolve("loaded");
            img.onerror = () => resolve("refused");
            img.src = src;
          });
        const fetched = await fetch(`${origin}/data`).then(
          () => "connected",
          () => "refused",
        );
        const xhr = await new Promise((resolve) => {
          const r = new XMLHttpRequest();
          r.onload = () => resolve("connected");
          r.onerror = () => resolve("refused");
          try {
            r.open("GET", `${origin}/xhr`);
            r.send();
          } catch {
            resolve("refused");
          }
        });
        const socket = await new Promise((resolve) => {
          try {
            const ws = new WebSocket(origin.replace("http:", "ws:") + "/ws");
            ws.onopen = () => resolve("connected");
            ws.onerror = () => resolve("refused");
          } catch {
            resolve("refused");
          }
        });
        const remoteImage = await loads(`${origin}/flag.svg`);
        const dataImage = await loads(
          "data:image/svg+xml," + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>'),
        );
        return { fetched, xhr, socket, remoteImage, dataImage };
      }, other)
    ).value;
    assert.deepEqual(outcome, {
      fetched: "refused",
      xhr: "refused",
      socket: "refused",
      remoteImage: "refused",
      dataImage: "loaded",
    });
    assert.equal(requests, 0, "nothing reached the other origin");
  } finally {
    server.close();
  }
});
