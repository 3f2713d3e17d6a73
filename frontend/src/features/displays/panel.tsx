import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import { T, type Text } from "../../i18n/i18n";
import { PROGRAM_TEXTS, programText } from "../../i18n/program";
import type { AppApi } from "../../shell/appapi";
import { useApp, useStore } from "../../ui/hooks";
import { notAvailable, Row, Toggle, Unavailable } from "../../ui/kit";
import { displaysClient, type DisplaysClient } from "./client";
import {
  demoGeometry,
  fitStream,
  fromProgram,
  neighbour,
  orderDisplays,
  readDisplayPrefs,
  streamRequest,
  VIRTUAL_DEFAULT,
  type Direction,
  type HostDisplay,
  type StreamFit,
  type VirtualAsk,
} from "./model";
import { PrivacyLine, setPrivacy, usePrivacy } from "./privacy";
import { displayViews, setDisplayView } from "./start";

// What the program says of displays in its own words: the names it makes,
// and why it cannot list or add displays here.
const DISPLAY_TEXTS: readonly Text[] = [
  ...PROGRAM_TEXTS,
  { en: "this X server has no RandR 1.5 monitors", zh: "此 X 服务器不支持 RandR 1.5 监视器" },
  { en: "RandR 1.5 monitors are not available on this X server", zh: "此 X 服务器上没有 RandR 1.5 监视器" },
  { en: "no displays are attached", zh: "没有连接任何显示器" },
  { en: "At most two virtual displays per host.", zh: "每台主机最多两个虚拟显示器。" },
  { en: "The virtual display did not attach.", zh: "虚拟显示器未能连接。" },
];

export const DS = {
  displays: T("Displays", "显示器"),
  noScreen: T("This computer has no screen to show (no X display).", "本电脑没有可显示的屏幕（没有 X 显示）。"),
  displaysLocal: T("These are this computer's displays, not the other computer's.", "这些是本电脑的显示器，而不是另一台电脑的。"),
  displaysRemote: T("These are the other computer's displays.", "这些是另一台电脑的显示器。"),
  noScreenReason: T("this computer has no screen (no X display)", "本电脑没有屏幕（没有 X 显示）"),
  streaming: T("Streaming {w} × {h} at {hz} Hz", "以 {hz} Hz 传输 {w} × {h}"),
  "limit.display": T("Capped at the screen's own resolution", "已限制为屏幕自身分辨率"),
  "limit.encoder": T("Capped by the video encoder", "受视频编码器限制"),
  "limit.pixel-rate": T("Reduced to keep the frame rate", "已降低以保持帧率"),
  allDisplays: T("All displays", "所有显示器"),
  startOn: T("Start on", "开始时显示"),
  mainDisplay: T("Main display", "主显示器"),
  resolution: T("Resolution", "分辨率"),
  size: T("Size", "尺寸"),
  width: T("Width", "宽度"),
  height: T("Height", "高度"),
  refreshRate: T("Refresh rate", "刷新率"),
  "resolution.matchWindow": T("Match the window", "匹配窗口"),
  "resolution.native": T("Native", "原生"),
  "resolution.points": T("Points", "点"),
  "resolution.custom": T("Custom", "自定义"),
  follow: T("Follow the pointer", "跟随指针"),
  openWindow: T("Open in a window", "在窗口中打开"),
  windows: T("Open every display in its own window", "每个显示器各开一个窗口"),
  privacy: T("Privacy screen", "隐私屏幕"),
  virtual: T("Virtual displays", "虚拟显示器"),
  addVirtual: T("Add a virtual display", "添加虚拟显示器"),
  remove: T("Remove", "移除"),
  virtualAdded: T("Virtual display {name} added", "已添加虚拟显示器 {name}"),
  noVirtual: T("Virtual displays are not available: {reason}", "虚拟显示器不可用：{reason}"),
};

// A computer without an X display to reach has no screen at all, whatever
// error number the connection gave.
const NO_SCREEN = /^cannot open X display "[^"]*" \(xcb error \d+\)$|^X display "[^"]*" has no screen$/;

// Why displays cannot be listed or added, as the person reads it: no screen
// said as such, anything else the program's own text in `frame`.
function problemText(api: AppApi, text: string, frame: (said: string) => string): string {
  return NO_SCREEN.test(text) ? api.t(DS.noScreen) : frame(programText(text, api.locale, DISPLAY_TEXTS));
}

interface DisplayView {
  list: HostDisplay[];
  fit: StreamFit | null;
  error: string | null;
}

export function DisplaysPanel({ api }: { api: AppApi }) {
  useApp(api);
  const o = api.activeSession;
  const prefs = readDisplayPrefs(api.storage);
  const sid = o?.info.sessionId ?? "";
  const client = o ? displaysClient(api, sid) : null;
  const [view, setView] = useState<DisplayView>({ list: [], fit: null, error: null });
  const [follow, setFollow] = useState(prefs.follow);
  const [reload, setReload] = useState(0);
  const privacy = usePrivacy(api, sid);
  const shown = useStore(displayViews)[sid] ?? prefs.startOn;
  useEffect(() => {
    if (!o) return;
    const demo = () => demoGeometry(o.info.displays).map((d) => ({ ...d, isVirtual: false }));
    if (!client) {
      setView((v) => ({ ...v, list: orderDisplays(demo()), error: null }));
      return;
    }
    let live = true;
    client.list().then(
      (l) => {
        if (live) setView((v) => ({ ...v, list: orderDisplays(fromProgram(l) ?? []), error: null }));
      },
      (e: unknown) => {
        if (live) setView((v) => ({ ...v, list: orderDisplays(demo()), error: errorText(e) }));
      },
    );
    return () => {
      live = false;
    };
  }, [sid, !!client, reload]);
  if (!o) return null;
  const fail = (e: unknown) =>
    api.toast(
      problemText(api, errorText(e), (said) => said),
      { kind: "error" },
    );
  const pick = async (d: HostDisplay) => {
    const ask = {
      resolution: prefs.resolution,
      refreshHz: prefs.refreshHz,
      window: { width: window.innerWidth, height: window.innerHeight, pixelRatio: window.devicePixelRatio },
      ...(prefs.customWidth && prefs.customHeight ? { custom: { width: prefs.customWidth, height: prefs.customHeight } } : {}),
    };
    let fit = fitStream(d, ask);
    try {
      await api.engine?.selectDisplay(sid, d.id);
      api.setSessionInfo(sid, { activeDisplayId: d.id });
      setDisplayView(sid, "main");
    } catch (e) {
      fail(e);
    }
    if (client) {
      try {
        const answer = await client.setStream(d.id, streamRequest(ask));
        if (answer && typeof answer.width === "number") fit = answer;
      } catch (e) {
        fail(e);
      }
    }
    setView((v) => ({ ...v, fit }));
  };
  const onKey = (e: KeyboardEvent) => {
    const dirs: Record<string, Direction> = { ArrowLeft: "left", ArrowRight: "right", ArrowUp: "up", ArrowDown: "down" };
    const dir = dirs[e.key];
    if (!dir) return;
    const next = neighbour(view.list, o.info.activeDisplayId ?? view.list[0]?.id ?? "", dir);
    if (next) {
      e.preventDefault();
      void pick(next);
    }
  };
  const total = view.list.reduce(
    (a, d) => ({ w: Math.max(a.w, d.bounds.x + d.bounds.width), h: Math.max(a.h, d.bounds.y + d.bounds.height) }),
    { w: 1, h: 1 },
  );
  const k = Math.min(300 / total.w, 140 / total.h);
  // This computer has no screen. When it is the one shown (a session with
  // itself) there is nothing to choose, follow, open or hide, and the panel
  // says so alone; another computer's displays are still that computer's to
  // choose and hide. Where this computer's displays cannot be listed, the
  // tiles are the other computer's, as its session names them.
  const screenless = view.error !== null && NO_SCREEN.test(view.error);
  const digits = (id: string) => id.replace(/\D/g, "");
  const ownScreen = api.identity === null || digits(api.identity.deviceId) === digits(o.info.device.id);
  if (screenless && ownScreen)
    return (
      <div class="feature" data-testid="displays-panel">
        <Unavailable inline text={api.t(DS.noScreen)} />
      </div>
    );
  return (
    <div class="feature" data-testid="displays-panel">
      <Unavailable
        inline
        text={view.error === null || screenless ? null : problemText(api, view.error, (said) => notAvailable(api, said) ?? said)}
      />
      <p class="muted" data-testid="displays-local">
        {api.t(view.error !== null ? DS.displaysRemote : DS.displaysLocal)}
      </p>
      <div
        class="arrangement"
        onKeyDown={onKey}
        ref={(el) => {
          if (el) el.style.height = `${Math.ceil(total.h * k) + 8}px`;
        }}
      >
        {view.list.map((d, i) => (
          <button
            type="button"
            key={d.id}
            title={programText(d.name, api.locale, DISPLAY_TEXTS)}
            data-display={d.id}
            data-virtual={d.isVirtual ? "1" : "0"}
            class={shown === "main" && d.id === o.info.activeDisplayId ? "arr-display active" : "arr-display"}
            ref={(el) => {
              if (!el) return;
              // 4 px between neighbours.
              el.style.left = `${d.bounds.x * k + 2}px`;
              el.style.top = `${d.bounds.y * k + 2}px`;
              el.style.width = `${Math.max(8, d.bounds.width * k - 4)}px`;
              el.style.height = `${Math.max(8, d.bounds.height * k - 4)}px`;
            }}
            onClick={() => void pick(d)}
          >
            {i + 1}
          </button>
        ))}
      </div>
      {view.fit && (
        <p data-testid="stream-fit">
          {api.t(DS.streaming, { w: view.fit.width, h: view.fit.height, hz: +view.fit.refreshHz.toFixed(2) })}
          {view.fit.limitedBy && <span class="muted"> · {api.t(DS[`limit.${view.fit.limitedBy}`])}</span>}
        </p>
      )}
      <div class="feature-actions">
        <button
          type="button"
          class={shown === "all" ? "button small active" : "button small"}
          aria-pressed={shown === "all"}
          data-testid="all-displays"
          onClick={() => {
            setDisplayView(sid, "all");
            void client?.selectAll().catch(fail);
          }}
        >
          {api.t(DS.allDisplays)}
        </button>
        <button
          type="button"
          class="button small"
          onClick={() => {
            const d = view.list.find((x) => x.id === o.info.activeDisplayId) ?? view.list[0];
            if (d)
              void client
                ?.openWindow(d.id, `${api.said(o.info.device.name)} · ${programText(d.name, api.locale, DISPLAY_TEXTS)}`, null)
                .catch(fail);
          }}
        >
          {api.t(DS.openWindow)}
        </button>
      </div>
      <Toggle
        label={api.t(DS.follow)}
        checked={follow}
        onChange={(v) => {
          setFollow(v);
          void client?.setFollow(v).catch(fail);
        }}
      />
      <Toggle
        label={api.t(DS.privacy)}
        checked={privacy.active}
        testid="privacy-toggle"
        onChange={(v) => void setPrivacy(api, sid, v).catch(fail)}
      />
      <PrivacyLine api={api} state={privacy} />
      <VirtualDisplays api={api} client={client} list={view.list} changed={() => setReload((n) => n + 1)} />
    </div>
  );
}

// Virtual displays on the host: added at a chosen size and rate, removed by
// their own button; the host's list shows them once they exist.
function VirtualDisplays({
  api,
  client,
  list,
  changed,
}: {
  api: AppApi;
  client: DisplaysClient | null;
  list: HostDisplay[];
  changed: () => void;
}) {
  const [support, setSupport] = useState<{ supported: boolean; reason: string | null } | null>(null);
  const [ask, setAsk] = useState<VirtualAsk>(VIRTUAL_DEFAULT);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (!client) {
      setSupport(null);
      return;
    }
    let live = true;
    client.virtualSupport().then(
      (s) => {
        if (live) setSupport(s);
      },
      (e: unknown) => {
        if (live) setSupport({ supported: false, reason: errorText(e) });
      },
    );
    return () => {
      live = false;
    };
  }, [client !== null]);
  if (!client || !support) return null;
  const add = async () => {
    setBusy(true);
    try {
      const d = await client.virtualAdd(ask);
      api.toast(api.t(DS.virtualAdded, { name: d.name }), { kind: "success" });
      changed();
    } catch (e) {
      api.toast(errorText(e), { kind: "error" });
    } finally {
      setBusy(false);
    }
  };
  const remove = async (id: string) => {
    try {
      await client.virtualRemove(id);
      changed();
    } catch (e) {
      api.toast(errorText(e), { kind: "error" });
    }
  };
  const num = (key: keyof VirtualAsk, label: string) => (
    <input
      type="number"
      min="1"
      value={ask[key]}
      aria-label={label}
      data-testid={`virtual-${key}`}
      onInput={(e) => setAsk((a) => ({ ...a, [key]: Number((e.target as HTMLInputElement).value) }))}
    />
  );
  return (
    <div class="virtual-displays" data-testid="virtual-displays">
      <h4>{api.t(DS.virtual)}</h4>
      {!support.supported ? (
        <p class="muted small" data-testid="virtual-unsupported">
          {api.t(DS.noVirtual, {
            reason: NO_SCREEN.test(support.reason ?? "")
              ? api.t(DS.noScreenReason)
              : programText(support.reason ?? "", api.locale, DISPLAY_TEXTS),
          })}
        </p>
      ) : (
        <>
          <Row label={api.t(DS.size)}>
            {num("width", api.t(DS.width))} × {num("height", api.t(DS.height))} @ {num("refreshHz", api.t(DS.refreshRate))} Hz
          </Row>
          <button type="button" class="button small" disabled={busy} data-testid="virtual-add" onClick={() => void add()}>
            {api.t(DS.addVirtual)}
          </button>
        </>
      )}
      <ul class="plain" data-testid="virtual-list">
        {list
          .filter((d) => d.isVirtual)
          .map((d) => (
            <li key={d.id} data-display={d.id}>
              {programText(d.name, api.locale, DISPLAY_TEXTS)} · {d.width} × {d.height}
              <button type="button" class="button small" onClick={() => void remove(d.id)}>
                {api.t(DS.remove)}
              </button>
            </li>
          ))}
      </ul>
    </div>
  );
}
