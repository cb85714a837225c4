// A small W3C WebDriver client over the driver's HTTP API (plain fetch; no browser download).

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`${value?.error ?? "webdriver error"} (${status}): ${value?.message ?? ""}`);
    this.status = status;
    this.value = value;
  }
}

export class Session {
  constructor(base, id, capabilities) {
    this.base = base;
    this.id = id;
    this.capabilities = capabilities;
  }

  async command(method, path, body) {
    const response = await fetch(`${this.base}/session/${this.id}${path}`, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await response.json().catch(() => ({}));
    if (!response.ok) throw new WebDriverError(response.status, json.value);
    return json.value;
  }

  url() { return this.command("GET", "/url"); }
  title() { return this.command("GET", "/title"); }
  navigate(url) { return this.command("POST", "/url", { url }); }
  refresh() { return this.command("POST", "/refresh", {}); }
  windowHandles() { return this.command("GET", "/window/handles"); }
  closeWindow() { return this.command("DELETE", "/window"); }
  screenshot() { return this.command("GET", "/screenshot"); }
  setTimeouts(timeouts) { return this.command("POST", "/timeouts", timeouts); }

  // Runs `fn` (a function or its source) in the page with `args`; gives its return value.
  execute(fn, ...args) {
    const script = typeof fn === "function" ? `return (${fn}).apply(null, arguments);` : fn;
    return this.command("POST", "/execute/sync", { script, args });
  }

  // Runs an async function in the page: its resolved value is the result, a rejection comes back
  // as { rejected: value }.
  executeAsync(fn, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve().then(() => (${fn}).apply(null, Array.prototype.slice.call(arguments, 0, -1)))
        .then((value) => done({ value }), (error) => done({ rejected: error instanceof Error ? String(error) : error }));`;
    return this.command("POST", "/execute/async", { script, args });
  }

  async waitFor(fn, { timeoutMs = 20000, intervalMs = 100, args = [] } = {}) {
    const end = Date.now() + timeoutMs;
    let last;
    for (;;) {
      try {
        last = await this.execute(fn, ...args);
        if (last) return last;
      } catch (error) {
        last = error;
      }
      if (Date.now() > end) throw new Error(`timed out waiting in the page: ${last}`);
      await new Promise((r) => setTimeout(r, intervalMs));
    }
  }

  // Presses and releases keys one after another, as the keyboard would (WebDriver key values,
  // such as "\uE004" for Tab).
  pressKeys(...keys) {
    const actions = keys.flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }]);
    return this.command("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
  }

  // Clicks the first element `css` matches as a person's pointer would: a trusted click, which a
  // page's script cannot make. `button` 1 is the middle button.
  async clickElement(css, { button = 0 } = {}) {
    const element = await this.command("POST", "/element", { using: "css selector", value: css });
    if (button === 0) return this.command("POST", `/element/${Object.values(element)[0]}/click`, {});
    const actions = [{ type: "pointerMove", origin: element, x: 0, y: 0 }, { type: "pointerDown", button }, { type: "pointerUp", button }];
    return this.command("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }] });
  }

  delete() {
    return fetch(`${this.base}/session/${this.id}`, { method: "DELETE" }).catch(() => undefined);
  }
}

export async function newSession(base, capabilities, { signal } = {}) {
  const response = await fetch(`${base}/session`, {
    method: "POST",
    signal,
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ capabilities: { alwaysMatch: capabilities } }),
  });
  const json = await response.json();
  if (!response.ok) throw new WebDriverError(response.status, json.value);
  return new Session(base, json.value.sessionId, json.value.capabilities);
}
