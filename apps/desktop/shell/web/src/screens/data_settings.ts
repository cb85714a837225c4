import { t } from "../i18n.ts";
import { follow, invoke, refusalText } from "../ipc.ts";
import { openCard } from "./card.ts";

// The data folder (where it is, how much it holds, and moving it), crash reporting, and the
// background service's status. Every refusal is shown exactly as the program words it.

interface DataDirInfo {
  path: string;
  source: string;
  platform_default: string | null;
  logs_path: string;
}

interface DaemonStatus {
  state: string;
  version?: string;
  message?: string;
  code?: string;
}

interface AppSettings {
  crash_reports: boolean;
}

function formatBytes(total: number): string {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let value = total;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${value} ${units[0]}` : `${value.toFixed(1)} ${units[unit]}`;
}

function describeStatus(status: DaemonStatus): string {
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

// The status subscription of the screen on display; a re-render ends the previous one.
let stopListening: Promise<() => Promise<void>> | null = null;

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

  const form = document.createElement("form");
  form.className = "data-change";
  const input = document.createElement("input");
  input.id = "data-dir-new";
  input.type = "text";
  input.placeholder = t("data.new_placeholder");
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
  form.append(input, moveLabel, change, message);
  card.append(form);

  const crashLabel = document.createElement("label");
  const crash = document.createElement("input");
  crash.id = "crash-reports";
  crash.type = "checkbox";
  const crashMessage = document.createElement("span");
  crashMessage.id = "crash-reports-message";
  crashLabel.append(crash, document.createTextNode(t("telemetry.switch")));
  card.append(crashLabel, crashMessage);

  const showHome = (info: DataDirInfo) => {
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
        usage.textContent = refusalText(error);
      },
    );
  };

  invoke<DataDirInfo>("data_dir_info").then(showHome, (error: unknown) => (path.textContent = refusalText(error)));
  refreshUsage();
  if (stopListening) void stopListening.then((stop) => stop()).catch(() => {});
  stopListening = follow<DaemonStatus>("daemon:status", () => invoke<DaemonStatus>("daemon_status"), showStatus);
  stopListening.catch(() => {});
  invoke<AppSettings>("settings_get").then((settings) => (crash.checked = settings.crash_reports), () => {});

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    change.disabled = true;
    message.textContent = t("data.changing");
    message.dataset.outcome = "pending";
    invoke<{ home: DataDirInfo; daemon: DaemonStatus }>("change_data_dir", { newDir: input.value, moveData: move.checked })
      .then(
        (reply) => {
          showHome(reply.home);
          showStatus(reply.daemon);
          message.textContent = t("data.changed", { path: reply.home.path });
          message.dataset.outcome = "changed";
          refreshUsage();
        },
        (error: unknown) => {
          message.textContent = refusalText(error);
          message.dataset.outcome = "refused";
        },
      )
      .finally(() => (change.disabled = false));
  });

  crash.addEventListener("change", () => {
    const wanted = crash.checked;
    invoke<AppSettings>("settings_set", { patch: { crash_reports: wanted } }).then(
      (settings) => {
        crash.checked = settings.crash_reports;
        crashMessage.textContent = "";
      },
      (error: unknown) => {
        crash.checked = !wanted;
        crashMessage.textContent = refusalText(error);
      },
    );
  });
}
