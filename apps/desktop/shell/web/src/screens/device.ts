import { whileBusy } from "../busy.ts";
import { t } from "../i18n.ts";
import { formatDate } from "../format.ts";
import { invoke } from "../ipc.ts";
import { refusalText } from "../refusal.ts";
import { openCard } from "./card.ts";

// "This device": the identity this computer uses with the account, whether its saved device id
// (the app's and the background service's copy) is intact, and the repair when it is not. The
// reading may take a few seconds the first time (the hardware is read), so each row says so.

interface DeviceInfo {
  device_id: string;
  platform: string;
  keys_created_at: string;
}

interface PinStatus {
  state: "ok" | "damaged" | "io_error";
  app: string;
  daemon: string;
  signout_owed: boolean;
  just_repaired: boolean;
}

function row(card: HTMLElement, labelKey: string, id: string): HTMLElement {
  const line = document.createElement("p");
  const label = document.createElement("span");
  label.className = "label";
  label.textContent = `${t(labelKey)}: `;
  const value = document.createElement("span");
  value.id = id;
  value.textContent = t("device.loading");
  line.append(label, value);
  card.append(line);
  return value;
}

function pinText(status: PinStatus): string {
  if (status.signout_owed) return t("device.pin.signout_owed");
  if (status.state === "io_error") return t("device.pin.io_error");
  if (status.state === "damaged") return t("device.pin.damaged");
  return status.just_repaired ? t("device.pin.just_repaired") : t("device.pin.ok");
}

export function renderDevice(container: HTMLElement): void {
  const card = openCard(container, "device", "device.title");
  if (!card) return;
  const id = row(card, "device.id", "device-id");
  const platform = row(card, "device.platform", "device-platform");
  const keys = row(card, "device.keys_date", "device-keys-date");
  const pin = row(card, "device.pin", "device-pin-state");
  const repair = document.createElement("button");
  repair.id = "device-repair";
  repair.type = "button";
  repair.textContent = t("device.repair");
  repair.hidden = true;
  const message = document.createElement("p");
  message.id = "device-message";
  message.setAttribute("role", "status");
  card.append(repair, message);

  const readInfo = async () => {
    try {
      const info = await invoke<DeviceInfo>("device_info");
      id.textContent = info.device_id;
      platform.textContent = info.platform;
      keys.textContent = formatDate(info.keys_created_at);
    } catch (error) {
      const text = refusalText(error);
      for (const value of [id, platform, keys]) value.textContent = "—";
      id.title = text;
      id.dataset.failed = "true";
    }
  };
  const readPin = async () => {
    let status: PinStatus;
    try {
      status = await invoke<PinStatus>("device_pin_status");
    } catch {
      status = { state: "io_error", app: "io_error", daemon: "io_error", signout_owed: false, just_repaired: false };
    }
    pin.textContent = pinText(status);
    pin.dataset.state = status.state;
    // A repair is offered for a damaged id, or to finish the sign-out an earlier repair owes.
    repair.hidden = !(status.state === "damaged" || status.signout_owed);
  };

  repair.addEventListener("click", () =>
    void whileBusy(repair, async () => {
      message.textContent = t("device.repairing");
      try {
        const reply = await invoke<{ session: "kept" | "signed_out" | "nothing" }>("repair_device_pin");
        message.textContent = t(`device.repaired.${reply.session}`);
        message.dataset.outcome = reply.session;
      } catch (error) {
        message.textContent = t("device.repair_failed", { error: refusalText(error) });
        message.dataset.outcome = "failed";
      }
    }).then(() => Promise.all([readPin(), readInfo()])));

  void readPin();
  void readInfo();
}
