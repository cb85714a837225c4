import { inDesktop, invoke } from "./ipc.ts";

// Links the page shows open in the user's browser, never in the window: the window shell refuses
// to let the program's view leave its own pages, so an outside link followed in place would
// simply do nothing. One listener on the document serves every screen's links, present and future:
// a click (or Enter, which clicks) or a middle click on an anchor whose address lies outside the
// page's own origin hands that address to the program's `open_path`, which checks it and starts
// the browser. Anchors of the page's own origin (in-page targets) keep their default.

// Sent on the anchor (and bubbling) when the program refused or failed to open its address;
// `detail` is the refusal as the program answered it.
export const LINK_OPEN_FAILED = "link-open-failed";

function outsideAnchor(event: MouseEvent): HTMLAnchorElement | null {
  const target = event.target instanceof Element ? event.target : null;
  const anchor = target?.closest<HTMLAnchorElement>("a[href]") ?? null;
  if (!anchor) return null;
  let url: URL;
  try {
    url = new URL(anchor.href, document.baseURI);
  } catch {
    return null;
  }
  return url.origin === window.location.origin ? null : anchor;
}

export function openOutside(address: string): Promise<void> {
  return invoke<null>("open_path", { path: address }).then(() => undefined);
}

function follow(event: MouseEvent): void {
  if (event.type === "auxclick" && event.button !== 1) return;
  const anchor = outsideAnchor(event);
  if (!anchor) return;
  event.preventDefault();
  if (!inDesktop()) return;
  openOutside(anchor.href).catch((refusal: unknown) => {
    console.warn("link not opened", refusal);
    anchor.dispatchEvent(new CustomEvent(LINK_OPEN_FAILED, { bubbles: true, detail: refusal }));
  });
}

let installed = false;

// Installs the document's listener once; later calls do nothing.
export function openLinksOutside(): void {
  if (installed) return;
  installed = true;
  // The capture phase sees the click before any screen's own listener can let it through.
  document.addEventListener("click", follow, true);
  document.addEventListener("auxclick", follow, true);
}
