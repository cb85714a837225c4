// The web UI's side of the desktop program's command channel.

interface Shell {
  invoke(cmd: string, args?: unknown, options?: { headers?: Record<string, string> }): Promise<unknown>;
  transformCallback(fn: (value: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __WEBSHELL__?: Shell;
  }
}

export function inDesktop(): boolean {
  return typeof window.__WEBSHELL__?.invoke === "function";
}

export async function invoke<T>(cmd: string, args?: Record<string, unknown> | ArrayBuffer | Uint8Array,
                                options?: { headers?: Record<string, string> }): Promise<T> {
  const shell = window.__WEBSHELL__;
  if (!shell) throw new Error("not running inside the desktop program");
  return (await shell.invoke(cmd, args ?? {}, options)) as T;
}

export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

// Subscribes to a program event; the returned function ends the subscription.
export async function listen<T>(event: string, handler: (event: ShellEvent<T>) => void): Promise<() => Promise<void>> {
  const shell = window.__WEBSHELL__;
  if (!shell) throw new Error("not running inside the desktop program");
  const callback = shell.transformCallback((value) => handler(value as ShellEvent<T>));
  const eventId = await invoke<number>("plugin:event|listen", { event, target: { kind: "Any" }, handler: callback });
  return async () => {
    shell.unregisterCallback(callback);
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}

// Follows a state of the program: subscribes to its change event first, then asks for the state
// as it is now. Asking first could lose a change made before the subscription took hold, and a
// reply overtaken by an event is dropped, since the event is at least as new as the reply.
export async function follow<T>(event: string, query: () => Promise<T>, apply: (value: T) => void,
                                failed: (error: unknown) => void = () => {}): Promise<() => Promise<void>> {
  let seen = 0;
  const stop = await listen<T>(event, (e) => {
    seen += 1;
    apply(e.payload);
  });
  const before = seen;
  query().then((value) => {
    if (seen === before) apply(value);
  }, failed);
  return stop;
}

export async function readTextFile(path: string): Promise<string> {
  const bytes = await invoke<ArrayBuffer>("plugin:fs|read_text_file", { path, options: {} });
  return new TextDecoder("utf-8").decode(bytes);
}

export async function writeTextFile(path: string, text: string): Promise<void> {
  await invoke("plugin:fs|write_text_file", new TextEncoder().encode(text), {
    headers: { path: encodeURIComponent(path), options: JSON.stringify({}) },
  });
}
