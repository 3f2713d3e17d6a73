import type { Bridge } from "../../bridge/bridge";
import { bool, readJson, type KeyValue } from "../../base/storage";
import type { AppApi } from "../../shell/appapi";

// The local devices a session can lend the other computer: printing and the
// camera. Commands typed, one method each, and the stored preferences.

export interface Printer {
  name: string;
  description: string;
  isDefault: boolean;
}
export interface PrintJob {
  id: string | number;
  title: string;
  bytes: number;
  copies: number;
  format: string;
  state: string;
  message: string;
  at: number;
}
export interface DevicesStatus {
  demo: boolean;
  printers: Printer[];
  cameras: { id: string; name: string }[];
  cameraPermission: string;
  hostCameraBlocked: string;
  hostPrinterInstalled: boolean;
  // Remote printing as the program holds it (a program that predates them
  // leaves them out).
  printEnabled?: boolean;
  printer?: string | null;
  // Why the printer list may be incomplete: the print system did not answer.
  printSystem?: string | null;
}

export class DevicesClient {
  constructor(private readonly bridge: Bridge) {}

  status(): Promise<DevicesStatus> {
    return this.bridge.invoke<DevicesStatus>("devices_status");
  }
  printJobs(): Promise<PrintJob[]> {
    return this.bridge.invoke<PrintJob[]>("devices_print_jobs");
  }
  testPrint(printer: string | null): Promise<unknown> {
    return this.bridge.invoke("devices_test_print", { printer });
  }
  setPrint(enabled: boolean, printer: string | null): Promise<unknown> {
    return this.bridge.invoke("devices_set_print", { enabled, printer });
  }
  requestCamera(): Promise<unknown> {
    return this.bridge.invoke("devices_camera_request_permission");
  }
}

// The program's devices inside its shell; null elsewhere (demo values).
export function devicesClient(api: AppApi): DevicesClient | null {
  return api.inShell && api.bridge ? new DevicesClient(api.bridge) : null;
}

export const DEVICES_KEY = "tr.devices.v1";
export interface DevicesPrefs {
  print: boolean;
  printer: string | null;
  askEach: boolean;
  camera: boolean;
  cameraId: string | null;
}
export const DEVICES_DEFAULTS: DevicesPrefs = { print: true, printer: null, askEach: true, camera: false, cameraId: null };

export function readDevicesPrefs(store: KeyValue): DevicesPrefs {
  const v = readJson(store, DEVICES_KEY);
  const name = (x: unknown) => (typeof x === "string" && x !== "" ? x : null);
  return {
    print: bool(v.print, DEVICES_DEFAULTS.print),
    printer: name(v.printer),
    askEach: bool(v.askEach, DEVICES_DEFAULTS.askEach),
    camera: bool(v.camera, DEVICES_DEFAULTS.camera),
    cameraId: name(v.cameraId),
  };
}
