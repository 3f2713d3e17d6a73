// Session notes: what a person writes down about a computer while working
// on it, kept in this web view's storage only, one note per device (so the
// next session with that computer finds them again).
import { readJson, saveJson, type KeyValue } from "../../base/storage";

export const NOTES_KEY = "tr.example.notes.v1";
// Enough for notes; a paste of a whole log is cut rather than filling the storage.
export const MAX_NOTE_CHARS = 20_000;

// A device is named by its digits, however its ID was written.
export const deviceKey = (deviceId: string): string => deviceId.replace(/\D/g, "");

export function readNote(store: KeyValue, deviceId: string): string {
  const v = readJson(store, NOTES_KEY)[deviceKey(deviceId)];
  return typeof v === "string" ? v : "";
}

// An empty note is removed, not kept as an empty entry. Answers what was kept.
export function saveNote(store: KeyValue, deviceId: string, text: string): string {
  const key = deviceKey(deviceId);
  if (key === "") return "";
  const kept = text.slice(0, MAX_NOTE_CHARS);
  const all = readJson(store, NOTES_KEY);
  if (kept.trim() === "") delete all[key];
  else all[key] = kept;
  saveJson(store, NOTES_KEY, all);
  return kept;
}
