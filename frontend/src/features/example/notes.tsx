import { useEffect, useState } from "preact/hooks";
import { groupDeviceId } from "../../engine/facade";
import { T, type Text } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { useApp } from "../../ui/hooks";
import { readNote, saveNote } from "./model";

export const EXAMPLE_TEXTS = {
  notes: T("Session notes", "会话笔记"),
  notesFor: T("Notes on {name} ({id})", "关于 {name}（{id}）的笔记"),
  keptHere: T(
    "Kept on this computer only; they are here again at the next session with this device.",
    "仅保存在本机；下次与此设备会话时仍在这里。",
  ),
  noSession: T("Open a session to take notes on its computer.", "打开一个会话即可为其电脑记笔记。"),
  clear: T("Clear", "清除"),
  copyId: T("Copy device ID", "复制设备 ID"),
  idCopied: T("Device ID {id} copied", "已复制设备 ID {id}"),
} satisfies Record<string, Text>;

// "example.notes": a note per device of the focused session, saved as typed.
export function NotesPanel({ api }: { api: AppApi }) {
  useApp(api);
  const device = api.activeSession?.info.device ?? null;
  const deviceId = device?.id ?? "";
  const [text, setText] = useState(() => (deviceId ? readNote(api.storage, deviceId) : ""));
  // Another session's tab brings that computer's notes.
  useEffect(() => setText(deviceId ? readNote(api.storage, deviceId) : ""), [deviceId]);
  if (!device) {
    return (
      <div class="feature" data-testid="notes-panel">
        <p class="muted">{api.t(EXAMPLE_TEXTS.noSession)}</p>
      </div>
    );
  }
  const write = (next: string) => setText(saveNote(api.storage, deviceId, next));
  return (
    <div class="feature" data-testid="notes-panel">
      <label class="field">
        <span>{api.t(EXAMPLE_TEXTS.notesFor, { name: api.said(device.name), id: groupDeviceId(deviceId) })}</span>
        <textarea rows={10} value={text} onInput={(e) => write((e.target as HTMLTextAreaElement).value)} />
      </label>
      <p class="muted small">{api.t(EXAMPLE_TEXTS.keptHere)}</p>
      <div class="feature-actions">
        <button type="button" class="button small" disabled={text === ""} onClick={() => write("")}>
          {api.t(EXAMPLE_TEXTS.clear)}
        </button>
      </div>
    </div>
  );
}

// The device action: the ID as the person reads it, ready to paste.
export async function copyDeviceId(api: AppApi, deviceId: string, write = (s: string) => navigator.clipboard.writeText(s)): Promise<void> {
  const id = groupDeviceId(deviceId);
  await write(id);
  api.toast(api.t(EXAMPLE_TEXTS.idCopied, { id }), { kind: "success" });
}
