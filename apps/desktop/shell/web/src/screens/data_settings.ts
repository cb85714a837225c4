import { whileBusy } from "../busy.ts";
import { t } from "../i18n.ts";
import { formatBytes } from "../format.ts";
import { invoke } from "../ipc.ts";
import { showRefusal } from "../refusal.ts";
import { publishDaemon, watchDaemon, type DaemonStatus } from "../status.ts";
import { button, fitPlaceholder, messageLine, openCard } from "./card.ts";

// The data folder (where it is, how much it holds, and moving it), crash reporting, and the
// background service's status.

interface DataDirInfo {
  path: string;
  source: string;
  platform_default: string | null;
  logs_path: string;
}

interface AppSettings {
  crash_reports: boolean;
}

interface TelemetryStatus {
  available: boolean;
  enabled: boolean;
  host: string | null;
}


// Paths as the program compares them: a repeated or trailing separator and "." parts make no difference.
function samePath(a: string, b: string): boolean {
  const parts = (p: string) => p.split("/").filter((c) => c !== "" && c !== ".");
  const [x, y] = [parts(a), parts(b)];
  return a.startsWith("/") === b.startsWith("/") && x.length === y.length && x.every((c, i) => c === y[i]);
}

export function describeStatus(status: DaemonStatus): string {
  const state = t(`daemon.state.${status.state}`);
  const parts = [status.version ? `${state} (${status.version})` : state];
  if (status.message) parts.push(status.message);
  if (status.code) parts.push(`[${status.code}]`);
  return parts.join(" — ");
}

function row(label: string, value: HTMLElement): HTMLElement {
  const line = document.createElement("div");
  line.className = "row";
  const name = document.createElement("span");
  name.className = "label";
  name.textContent = label;
  line.append(name, value);
  return line;
}

export function renderDataSettings(container: HTMLElement): void {
  const card = openCard(container, "data-settings", "data.title");
  if (!card) return;

  const daemonState = document.createElement("span");
  daemonState.id = "daemon-state";
  const path = document.createElement("code");
  path.id = "data-dir-path";
  const source = document.createElement("span");
  source.id = "data-dir-source";
  const usage = document.createElement("span");
  usage.id = "data-dir-usage";
  card.append(row(t("daemon.status"), daemonState), row(t("data.folder"), path), row(t("data.source"), source),
    row(t("data.usage"), usage));

  // The data folder and its logs, shown in the file manager.
  const folders = document.createElement("div");
  folders.className = "actions";
  const openData = button("data-dir-open", "data.open");
  const openLogs = button("data-logs-open", "data.open_logs");
  const openMessage = messageLine("data-open-message");
  folders.append(openData, openLogs);
  card.append(folders, openMessage);
  let home: DataDirInfo | null = null;
  const open = (control: HTMLButtonElement, which: () => string | undefined) => {
    control.addEventListener("click", () =>
      void whileBusy(control, async () => {
        openMessage.textContent = "";
        delete openMessage.dataset.refused;
        try {
          await invoke<null>("open_path", { path: which() ?? "" });
          openMessage.textContent = t("data.opened");
        } catch (error) {
          showRefusal(openMessage, error);
          openMessage.dataset.refused = "true";
        }
      }));
  };
  open(openData, () => home?.path);
  open(openLogs, () => home?.logs_path);

  const form = document.createElement("form");
  form.className = "data-change";
  const input = document.createElement("input");
  input.id = "data-dir-new";
  input.type = "text";
  input.placeholder = t("data.new_placeholder");
  fitPlaceholder(input);
  const moveLabel = document.createElement("label");
  const move = document.createElement("input");
  move.id = "data-dir-move";
  move.type = "checkbox";
  move.checked = true;
  moveLabel.append(move, document.createTextNode(t("data.move")));
  const change = document.createElement("button");
  change.id = "data-dir-change";
  change.type = "submit";
  change.textContent = t("data.change");
  const message = document.createElement("p");
  message.id = "data-dir-message";
  message.setAttribute("role", "status");
  // After a change: where the previous folder is, which keeps its data.
  const oldKept = messageLine("data-dir-old-kept");
  oldKept.hidden = true;
  form.append(input, moveLabel, change, message, oldKept);
  card.append(form);

  const crashLabel = document.createElement("label");
  crashLabel.className = "switch";
  const crash = document.createElement("input");
  crash.id = "crash-reports";
  crash.type = "checkbox";
  const crashMessage = document.createElement("span");
  crashMessage.id = "crash-reports-message";
  crashLabel.append(crash, document.createTextNode(t("telemetry.switch")));
  const crashStatus = messageLine("crash-reports-status");
  const crashTest = button("crash-reports-test", "telemetry.test");
  card.append(crashLabel, crashMessage, crashStatus, crashTest);

  const showTelemetry = (status: TelemetryStatus) => {
    crashStatus.textContent = !status.available ? t("telemetry.status.unavailable")
      : status.enabled ? t("telemetry.status.on", { host: status.host ?? "" }) : t("telemetry.status.off");
    crashStatus.dataset.enabled = String(status.enabled);
    crashLabel.dataset.available = String(status.available);
  };
  invoke<TelemetryStatus>("telemetry_status").then(showTelemetry, () => {});
  crashTest.addEventListener("click", () =>
    void whileBusy(crashTest, async () => {
      try {
        crashMessage.textContent = t("telemetry.test_sent", { id: await invoke<string>("telemetry_test_event") });
      } catch (error) {
        showRefusal(crashMessage, error);
      }
    }));

  const showHome = (info: DataDirInfo) => {
    home = info;
    path.textContent = info.path;
    source.textContent = t(`data.source.${info.source}`);
    source.dataset.source = info.source;
  };
  const showStatus = (status: DaemonStatus) => {
    daemonState.textContent = describeStatus(status);
    daemonState.dataset.state = status.state;
  };
  const refreshUsage = () => {
    usage.textContent = t("data.usage_loading");
    invoke<number>("data_dir_usage").then(
      (total) => {
        usage.textContent = formatBytes(total);
        usage.dataset.bytes = String(total);
      },
      (error: unknown) => {
        showRefusal(usage, error);
      },
    );
  };

  invoke<DataDirInfo>("data_dir_info").then(showHome, (error: unknown) => void showRefusal(path, error));
  refreshUsage();
  watchDaemon(showStatus);
  invoke<AppSettings>("settings_get").then((settings) => (crash.checked = settings.crash_reports), () => {});

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    message.textContent = t("data.changing");
    message.dataset.outcome = "pending";
    oldKept.hidden = true;
    oldKept.textContent = "";
    const previous = home;
    void whileBusy(change, () =>
      invoke<{ home: DataDirInfo; daemon: DaemonStatus }>("change_data_dir", { newDir: input.value, moveData: move.checked })
        .then(
          (reply) => {
            showHome(reply.home);
            publishDaemon(reply.daemon);
            message.textContent = t("data.changed", { path: reply.home.path });
            message.dataset.outcome = "changed";
            if (previous) {
              // The default folder also holds this computer's device store, which never moves.
              const isDefault = previous.platform_default !== null && samePath(previous.path, previous.platform_default);
              oldKept.textContent = t(isDefault ? "data.old_kept_device" : "data.old_kept", { path: previous.path });
              oldKept.hidden = false;
            }
            refreshUsage();
          },
          (error: unknown) => {
            showRefusal(message, error);
            message.dataset.outcome = "refused";
          },
        ));
  });

  // The switch takes effect at once (the answer says whether reports now go out) and is stored
  // for the next start; a choice that cannot be stored is taken back.
  crash.addEventListener("change", () => {
    const wanted = crash.checked;
    crash.disabled = true;
    crash.setAttribute("aria-busy", "true");
    crashMessage.textContent = "";
    invoke<TelemetryStatus>("telemetry_set_enabled", { enabled: wanted })
      .then(async (status) => {
        showTelemetry(status);
        try {
          crash.checked = (await invoke<AppSettings>("settings_set", { patch: { crash_reports: wanted } })).crash_reports;
        } catch (error) {
          showRefusal(crashMessage, error);
          showTelemetry(await invoke<TelemetryStatus>("telemetry_set_enabled", { enabled: !wanted }));
          crash.checked = !wanted;
        }
      }, (error: unknown) => {
        crash.checked = !wanted;
        showRefusal(crashMessage, error);
      })
      .catch(() => {})
      .finally(() => {
        crash.disabled = false;
        crash.removeAttribute("aria-busy");
      });
  });
}
