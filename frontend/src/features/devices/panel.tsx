import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import { saveJson } from "../../base/storage";
import { T, type Text } from "../../i18n/i18n";
import { programText } from "../../i18n/program";
import type { AppApi } from "../../shell/appapi";
import { useApp } from "../../ui/hooks";
import { KIT_TEXTS, notAvailable, Row, Toggle, Unavailable } from "../../ui/kit";
import {
  DEVICES_KEY,
  devicesClient,
  readDevicesPrefs,
  type DevicesClient,
  type DevicesPrefs,
  type DevicesStatus,
  type PrintJob,
} from "./client";

export const VS = {
  devices: T("Devices", "设备"),
  printing: T("Remote printing", "远程打印"),
  testPrint: T("Print a test page", "打印测试页"),
  jobs: T("{n} print job(s)", "{n} 个打印任务"),
  camera: T("Camera", "摄像头"),
  allowCamera: T("Allow camera", "允许摄像头"),
  mic: T("Microphone", "麦克风"),
  micHint: T("The microphone is set in the audio panel.", "麦克风在音频面板中设置。"),
  print: T("Let the other computer print here", "允许另一台电脑在此打印"),
  printer: T("Printer", "打印机"),
  defaultPrinter: T("The default printer", "默认打印机"),
  askEach: T("Ask before each print job", "每个打印任务前询问"),
  shareCamera: T("Offer this computer's camera", "提供本机摄像头"),
  permission: T("Permission: {state}", "权限：{state}"),
  authorized: T("granted", "已授予"),
  denied: T("denied: no camera here can be opened by this user", "被拒绝：此用户无法打开这里的任何摄像头"),
  restricted: T("restricted", "受限"),
  notDetermined: T("not known: no camera was found", "未知：没有找到摄像头"),
  hostPrinter: T("The host's printer is installed", "主机打印机已安装"),
  saved: T("Device settings saved", "设备设置已保存"),
};

// The program's words for the camera's permission.
const PERMISSION_TEXTS: Record<string, Text> = {
  authorized: VS.authorized,
  granted: VS.authorized,
  denied: VS.denied,
  restricted: VS.restricted,
  not_determined: VS.notDetermined,
};
// Why this computer offers no camera to a host, as the program says it.
const CAMERA_TEXTS: readonly Text[] = [
  {
    en: "Linux needs the Tovak Camera video device (a v4l2loopback kernel module), which must be loaded by an administrator with a device node this user may write to and kept loaded across restarts; this build does not set it up",
    zh: "Linux 需要 Tovak Camera 视频设备（v4l2loopback 内核模块）：须由管理员加载，其设备节点须允许此用户写入，并在重启后保持加载；此版本不会自动设置",
  },
];

const PRINT_TEXTS: readonly Text[] = [{ en: "The print system did not answer within {s} s.", zh: "打印系统在 {s} 秒内没有应答。" }];

// What the program says of a print system that did not answer; nothing when it did.
function PrintSystemNote({ api, status }: { api: AppApi; status: DevicesStatus }) {
  if (!status.printSystem) return null;
  return (
    <p class="muted small" role="status" data-testid="print-system">
      {programText(status.printSystem, api.locale, PRINT_TEXTS)}
    </p>
  );
}

const DEMO: DevicesStatus = {
  demo: true,
  printers: [{ name: "Office printer", description: "Demo", isDefault: true }],
  cameras: [{ id: "demo", name: "Built-in camera" }],
  cameraPermission: "granted",
  hostCameraBlocked: "",
  hostPrinterInstalled: false,
};

// The program's device state; demo values outside the shell or when the read fails.
function useDevices(api: AppApi, reload: number): { status: DevicesStatus; jobs: PrintJob[]; error: string | null } {
  const [out, setOut] = useState<{ status: DevicesStatus; jobs: PrintJob[]; error: string | null }>({
    status: DEMO,
    jobs: [],
    error: null,
  });
  useEffect(() => {
    const c = devicesClient(api);
    if (!c) return;
    let live = true;
    Promise.all([c.status(), c.printJobs()]).then(
      ([status, jobs]) => {
        if (live) setOut({ status, jobs: Array.isArray(jobs) ? jobs : [], error: null });
      },
      (e: unknown) => {
        if (live) setOut({ status: DEMO, jobs: [], error: errorText(e) });
      },
    );
    return () => {
      live = false;
    };
  }, [api.inShell, reload]);
  return out;
}

export function DevicesPanel({ api }: { api: AppApi }) {
  useApp(api);
  const [reload, setReload] = useState(0);
  const { status, jobs, error } = useDevices(api, reload);
  const prefs = readDevicesPrefs(api.storage);
  const run = async (f: (c: DevicesClient) => Promise<unknown>) => {
    const c = devicesClient(api);
    if (!c) return;
    try {
      await f(c);
      setReload((n) => n + 1);
    } catch (e) {
      api.toast(errorText(e), { kind: "error" });
    }
  };
  return (
    <div class="feature" data-testid="devices-panel">
      <Unavailable inline text={notAvailable(api, error)} />
      {status.demo && <p class="muted small">{api.t(KIT_TEXTS.demoData)}</p>}
      <h3>{api.t(VS.printing)}</h3>
      <PrintSystemNote api={api} status={status} />
      <p class="muted small" data-testid="print-jobs">
        {api.t(VS.jobs, { n: jobs.length })}
      </p>
      {status.hostPrinterInstalled && <p class="muted small">{api.t(VS.hostPrinter)}</p>}
      <button type="button" class="button small" onClick={() => void run((c) => c.testPrint(prefs.printer))}>
        {api.t(VS.testPrint)}
      </button>
      <h3>{api.t(VS.camera)}</h3>
      <p class="muted small">
        {api.t(VS.permission, { state: api.t(PERMISSION_TEXTS[status.cameraPermission] ?? VS.notDetermined) })}
        {status.hostCameraBlocked ? ` · ${programText(status.hostCameraBlocked, api.locale, CAMERA_TEXTS)}` : ""}
      </p>
      <button type="button" class="button small" onClick={() => void run((c) => c.requestCamera())}>
        {api.t(VS.allowCamera)}
      </button>
      <h3>{api.t(VS.mic)}</h3>
      <p class="muted small">{api.t(VS.micHint)}</p>
    </div>
  );
}

// Settings › Devices: printing for the other computer and the camera.
// Printing is the program's: the switch and the printer show what it holds
// (read again after each change, so a refusal shows the state it kept).
export function DevicesSettings({ api }: { api: AppApi }) {
  useApp(api);
  const [reload, setReload] = useState(0);
  const { status } = useDevices(api, reload);
  const [p, setP] = useState<DevicesPrefs>(() => readDevicesPrefs(api.storage));
  useEffect(() => {
    if (status.demo || typeof status.printEnabled !== "boolean") return;
    const held = { print: status.printEnabled, printer: status.printer ?? null };
    setP((old) => ({ ...old, ...held }));
  }, [status]);
  const update = async (patch: Partial<DevicesPrefs>) => {
    const next = { ...p, ...patch };
    setP(next);
    saveJson(api.storage, DEVICES_KEY, next);
    const c = devicesClient(api);
    if ((patch.print !== undefined || patch.printer !== undefined) && c) {
      try {
        await c.setPrint(next.print, next.printer);
      } catch (e) {
        api.toast(errorText(e), { kind: "error" });
      }
      setReload((n) => n + 1);
    }
  };
  return (
    <div class="feature" data-testid="devices-settings">
      <Toggle label={api.t(VS.print)} checked={p.print} onChange={(v) => void update({ print: v })} />
      <Row label={api.t(VS.printer)}>
        <select
          value={p.printer ?? ""}
          aria-label={api.t(VS.printer)}
          onChange={(e) => void update({ printer: (e.target as HTMLSelectElement).value || null })}
        >
          <option value="">{api.t(VS.defaultPrinter)}</option>
          {status.printers.map((x) => (
            <option key={x.name} value={x.name}>
              {x.name}
            </option>
          ))}
          {p.printer !== null && !status.printers.some((x) => x.name === p.printer) && <option value={p.printer}>{p.printer}</option>}
        </select>
      </Row>
      <PrintSystemNote api={api} status={status} />
      <Toggle label={api.t(VS.askEach)} checked={p.askEach} onChange={(v) => void update({ askEach: v })} />
      <Toggle label={api.t(VS.shareCamera)} checked={p.camera} onChange={(v) => void update({ camera: v })} />
      <Row label={api.t(VS.camera)}>
        <select
          value={p.cameraId ?? ""}
          aria-label={api.t(VS.camera)}
          onChange={(e) => void update({ cameraId: (e.target as HTMLSelectElement).value || null })}
        >
          <option value="">—</option>
          {status.cameras.map((c) => (
            <option key={c.id} value={c.id}>
              {c.name}
            </option>
          ))}
        </select>
      </Row>
    </div>
  );
}
