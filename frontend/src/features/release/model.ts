import { shownText, T } from "../../i18n/i18n";
import type { UpdateCheck } from "./client";

const CHECK_TEXTS = {
  noVersion: T("the program named no version", "程序没有给出版本号"),
  unsaid: T("the program did not say what the check found", "程序没有说明检查结果"),
};

// What a check for updates found out, as the page says it: "up to date" only
// when the feed itself said there is nothing newer.
export type UpdateOutcome =
  { kind: "available"; version: string } | { kind: "upToDate" } | { kind: "off" | "unreachable" | "failed"; error: string };

export function readUpdateCheck(r: UpdateCheck | null): UpdateOutcome {
  const error = typeof r?.error === "string" ? r.error : "";
  switch (r?.status) {
    case "available":
      return typeof r.version === "string" && r.version !== ""
        ? { kind: "available", version: r.version }
        : { kind: "failed", error: error || shownText(CHECK_TEXTS.noVersion) };
    case "upToDate":
      return { kind: "upToDate" };
    case "off":
    case "unreachable":
    case "failed":
      return { kind: r.status, error };
    default:
      // An answer that does not say what the feed said is no "up to date".
      return { kind: "failed", error: error || shownText(CHECK_TEXTS.unsaid) };
  }
}
