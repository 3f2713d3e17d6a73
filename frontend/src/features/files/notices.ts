import { T } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { FILES_SYSTEM_TEXTS, filesClient, isActive, type TransferJob } from "./client";

// The person is told when a peer's transfers have ended, once for each run of
// them (not once a file: a folder of thousands would bury everything else),
// wherever they are in the program.
const TRANSFER_NOTICES = {
  ended: T("Transfers ended: {done} done", "传输已结束：{done} 个完成"),
  endedWithFailures: T("Transfers ended: {done} done, {failed} failed", "传输已结束：{done} 个完成，{failed} 个失败"),
  failedWhy: T("{name}: {error}", "{name}：{error}"),
};

export function watchTransfers(api: AppApi): () => void {
  const client = filesClient(api);
  if (!client) return () => {};
  // Per peer, the jobs seen active since its queue last stood still.
  const running = new Map<string, Set<string>>();
  return client.onQueue((payload) => {
    const q = payload as { peer?: unknown; jobs?: unknown } | null;
    if (!q || typeof q.peer !== "string" || !Array.isArray(q.jobs)) return;
    const jobs = q.jobs as TransferJob[];
    const seen = running.get(q.peer) ?? new Set<string>();
    for (const j of jobs) if (isActive(j) || j.status === "paused") seen.add(j.id);
    running.set(q.peer, seen);
    if (seen.size === 0 || jobs.some((j) => isActive(j) || j.status === "paused")) return;
    running.delete(q.peer);
    const ran = jobs.filter((j) => seen.has(j.id));
    const done = ran.filter((j) => j.status === "done").length;
    const failed = ran.filter((j) => j.status === "failed");
    if (done === 0 && failed.length === 0) return;
    const first = failed[0];
    api.notify({
      title:
        failed.length === 0
          ? { text: TRANSFER_NOTICES.ended, args: { done: String(done) } }
          : { text: TRANSFER_NOTICES.endedWithFailures, args: { done: String(done), failed: String(failed.length) } },
      ...(first
        ? { body: { text: TRANSFER_NOTICES.failedWhy, args: { name: first.name, error: first.error ?? "" }, table: FILES_SYSTEM_TEXTS } }
        : {}),
      kind: failed.length === 0 ? "success" : "warning",
      source: "files",
    });
  });
}
