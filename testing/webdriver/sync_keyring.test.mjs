// Sync set-up on a desktop whose system keyring cannot keep the device's sync key: the Secret
// Service (the stand-in of testing/secret-service-standin on the window's own session bus) has no
// default collection. The sync screen says so, in the language on show, with what to do; a set-up
// that fails for it says the same, the program's text in small print. (A keyring the vault finds
// locked is worded the same way from its reason; screen_words shows that one.)
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { Rig, freePort, installForFile, putStoreFile, scratchDir, xvfbForFile } from "./lib/harness.mjs";
import { cloudForFile } from "./lib/cloud.mjs";
import { homes, passwordSession } from "./lib/accounts.mjs";

const xvfb = xvfbForFile();
const install = installForFile("sync-keyring-install");
const cloud = cloudForFile("sync-keyring-cloud");
const standin = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "secret-service-standin", "secret_service.py");

// A program wrapper that starts the Secret Service stand-in on the program's session bus in the
// state `config` gives it, then runs the program.
function standinWrapper(dir, program, config) {
  const wrapper = path.join(dir, "with-secret-standin.sh");
  fs.writeFileSync(wrapper, `#!/bin/bash
python3 ${JSON.stringify(standin)} >"${dir}/secret-standin.out" 2>&1 &
for i in $(seq 1 400); do
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \\
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true && break
  sleep 0.05
done
gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \\
  --method org.zelk.Test.SecretStandin.Reset '${JSON.stringify(config)}' >/dev/null
exec "${program}" "$@"
`, { mode: 0o755 });
  return wrapper;
}

const CASES = [
  ["no default collection", { no_default: true }, "sync.vault_unavailable",
    "Системная связка ключей недоступна: Secret Service не запущен или в нём нет связки ключей по умолчанию. Запустите связку ключей рабочего стола (например, GNOME Keyring), убедитесь, что в ней есть связка по умолчанию, и повторите попытку."],
];

for (const [name, config, reason, words] of CASES) {
  test(`a Secret Service with ${name}: the sync screen says so and what to do, and so does a set-up`, async () => {
    const dir = scratchDir("sync-keyring");
    const { registry, home } = homes("sync-keyring", { live_session: true });
    putStoreFile(path.join(home, "device"), "session.bin", JSON.stringify(passwordSession));
    const answers = path.join(dir, "dialog-answers.txt");
    fs.writeFileSync(answers, `${path.join(dir, "recovery.txt")}\n`);
    const rig = await Rig.start(xvfb(), {
      name: "sync-keyring-window",
      env: {
        ZELK_BIN: standinWrapper(dir, path.join(install(), "Zelk"), config),
        ZELK_HOME: home,
        ZELKD_PORT: String(await freePort()),
        XDG_DATA_HOME: registry,
        ZELK_TEST_CLOUD_ORIGIN: cloud().origin,
        ZELK_TEST_CLOUD_CA: cloud().ca,
        ZELK_TEST_DIALOG_ANSWERS: answers,
      },
    });
    rig.home = home;
    try {
      await rig.waitForVersion();
      await rig.session.execute(() => document.querySelector('button[data-language="ru"]').click());
      await rig.session.waitFor(() => document.documentElement.lang === "ru");
      await rig.session.execute(() => document.querySelector('#nav button[data-screen="sync"]').click());
      const shown = await rig.session.waitFor((r) => {
        const line = document.getElementById("sync-keys-keyring");
        return line && line.dataset.reason === r && !document.getElementById("sync-keys-setup").closest("[hidden]")
          ? { text: line.firstChild.textContent, detail: line.querySelector(".refusal-detail").textContent } : null;
      }, { timeoutMs: 120000, args: [reason] });
      assert.deepEqual(shown, { text: words, detail: reason });

      await rig.session.execute(() => document.getElementById("sync-keys-setup").click());
      const result = await rig.session.waitFor(() => {
        const m = document.getElementById("sync-keys-message");
        return m.dataset.outcome && !document.getElementById("sync-keys-setup").disabled
          ? { outcome: m.dataset.outcome, text: m.firstChild.textContent, detail: m.querySelector(".refusal-detail")?.textContent ?? "" } : null;
      }, { timeoutMs: 120000 });
      assert.equal(result.outcome, "refused", JSON.stringify(result));
      assert.equal(result.text, words);
      assert.ok(result.detail.length > 0, "the program's own text follows for support");
    } catch (error) {
      console.log(rig.log());
      throw error;
    } finally {
      await rig.stop();
      for (const folder of [registry, path.dirname(home)]) fs.rmSync(folder, { recursive: true, force: true });
    }
  });
}
