// Long work on a control: while `work` runs, the controls are disabled and marked busy (the style
// sheet draws the spinner); they come back as they were when it ends, whatever its outcome.
export async function whileBusy<T>(controls: HTMLButtonElement | HTMLButtonElement[], work: () => Promise<T>): Promise<T> {
  const list = Array.isArray(controls) ? controls : [controls];
  const before = list.map((c) => c.disabled);
  for (const c of list) c.disabled = true;
  if (list[0]) list[0].setAttribute("aria-busy", "true");
  try {
    return await work();
  } finally {
    list.forEach((c, i) => (c.disabled = before[i] ?? false));
    list[0]?.removeAttribute("aria-busy");
  }
}

// Work that runs one at a time: asked for while it runs, it runs once more when it ends, and the
// callers wait for that. Two runs side by side would each hold the same control busy and hand it
// back in the wrong order, leaving it disabled.
export function oneAtATime(work: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  let again = false;
  return () => {
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      do {
        again = false;
        await work();
      } while (again);
    })().finally(() => (running = null));
    return running;
  };
}
