// "host://notice" as the program sends it: a session that was not started
// because its admission could not be recorded (who, and the program's words
// for why), or that connection requests are being refused as busy (said
// once as it begins, with how many are being answered meanwhile).
export type HostNotice =
  { kind: "notRecorded"; deviceId: string; deviceName: string; why: string } | { kind: "refusingBusy"; answering: number };

const text = (o: Record<string, unknown>, key: string): string | null => (typeof o[key] === "string" ? (o[key] as string) : null);

// The notice, or null for anything that is not one.
export function readHostNotice(payload: unknown): HostNotice | null {
  if (!payload || typeof payload !== "object") return null;
  const o = payload as Record<string, unknown>;
  if (o.kind === "notRecorded") {
    const deviceId = text(o, "deviceId");
    const why = text(o, "why");
    if (deviceId === null || why === null) return null;
    return { kind: "notRecorded", deviceId, deviceName: text(o, "deviceName") ?? "", why };
  }
  if (o.kind === "refusingBusy" && typeof o.answering === "number" && Number.isInteger(o.answering) && o.answering >= 0)
    return { kind: "refusingBusy", answering: o.answering };
  return null;
}

// How a device is named in a notice: its name, else its ID in groups of three.
export function deviceLabel(n: { deviceId: string; deviceName: string }): string {
  return n.deviceName.trim() || n.deviceId.replace(/^(\d{3})(\d{3})(\d{3})$/, "$1 $2 $3");
}
