import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import { groupDeviceId } from "../../engine/facade";
import type { Text } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { HOST_STATUS_MS, hostedElsewhere, lastHostStatus } from "../../shell/hosting";
import { useRead } from "../../ui/hooks";
import { ErrorLine, isUnavailable, Unavailable } from "../../ui/kit";
import { hostClient, type HostClient } from "./client";

export const HOST_TEXTS = {
  hostDesktop: { en: "Hosting needs the desktop app.", zh: "托管需要桌面应用。" },
  allowRemote: { en: "Allow remote access", zh: "允许远程访问" },
  accepting: { en: "Accepting connections", zh: "正在接受连接" },
  notAccepting: { en: "No longer accepting connections", zh: "不再接受连接" },
  noInput: {
    en: "Remote mouse and keyboard are ignored until input injection is allowed on this X display (XTest).",
    zh: "在此 X 显示上允许输入注入（XTest）之前，远程鼠标和键盘会被忽略。",
  },
  noCapture: {
    en: "Screen capture is not available; viewers will see a test pattern instead of the screen.",
    zh: "屏幕捕获不可用；查看者将看到测试图案而不是屏幕。",
  },
  noScreenSource: {
    en: "Tovak Remote was started without TR_SOURCE=screen; viewers will see a test pattern instead of the screen.",
    zh: "Tovak Remote 启动时没有设置 TR_SOURCE=screen；查看者将看到测试图案而不是屏幕。",
  },
  hostedBy: {
    en: "{who} hosts this computer{process}. Only one program hosts it at a time: switch hosting off there to host from here.",
    zh: "{who}正在托管本电脑{process}。同一时间只能由一个程序托管：请先在那里关闭托管，再从这里托管。",
  },
  process: { en: " (process {pid})", zh: "（进程 {pid}）" },
  byHostService: { en: "The host service", zh: "主机服务" },
  byAnother: { en: "Another Tovak Remote program", zh: "另一个 Tovak Remote 程序" },
  turnOffAsk: { en: "Turn off remote access?", zh: "关闭远程访问？" },
  turnOffEndsOne: {
    en: "{names} is viewing this computer. Turning off remote access ends that session.",
    zh: "{names} 正在查看这台电脑。关闭远程访问会结束该会话。",
  },
  turnOffEndsMany: {
    en: "{names} are viewing this computer. Turning off remote access ends these sessions.",
    zh: "{names} 正在查看这台电脑。关闭远程访问会结束这些会话。",
  },
  turnOff: { en: "Turn off", zh: "关闭" },
} satisfies Record<string, Text>;

// The other program that hosts this computer, in the words of the page.
function hostedByText(t: AppApi["t"], by: { by: string; pid: string | null }): string {
  const who = by.by === "the host service" ? t(HOST_TEXTS.byHostService) : t(HOST_TEXTS.byAnother);
  return t(HOST_TEXTS.hostedBy, { who, process: by.pid ? t(HOST_TEXTS.process, { pid: by.pid }) : "" });
}

// Switching hosting off ends the sessions other computers hold with this
// one: the person is asked first, as quitting asks, with the computers named.
// Read again at the answer: one that went live while the question was open
// is asked about before the switch. True: switch off.
export async function agreeToEndHosted(api: AppApi, client: HostClient): Promise<boolean> {
  let asked = new Set<string>();
  for (;;) {
    const live = await client.liveSessions();
    if (live.every((s) => asked.has(s.sessionId))) return true;
    const list = new Intl.ListFormat(api.locale === "zh" ? "zh-CN" : "en", { type: "conjunction" });
    const names = list.format(live.map((s) => s.deviceName || groupDeviceId(s.deviceId)));
    const detail = live.length === 1 ? HOST_TEXTS.turnOffEndsOne : HOST_TEXTS.turnOffEndsMany;
    if (!(await api.ask({ title: HOST_TEXTS.turnOffAsk, detail, act: HOST_TEXTS.turnOff, args: { names } }))) return false;
    asked = new Set(live.map((s) => s.sessionId));
  }
}

// Settings › Allow remote access.
export function RemoteHostSettings({ api }: { api: AppApi }) {
  const t = api.t;
  const client = hostClient(api);
  const { value, error, reload } = useRead(client && (() => client.status()), [api.bridge], HOST_STATUS_MS);
  const [note, setNote] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  // The switch asked for, shown (and held) until the program has answered, so
  // that a status read meanwhile does not flip the box back.
  const [asked, setAsked] = useState<boolean | null>(null);
  // What this panel reads, the sidebar's status line shows at once.
  useEffect(() => {
    if (value) lastHostStatus.set(value);
  }, [value]);
  if (!client) return <p class="muted">{t(HOST_TEXTS.hostDesktop)}</p>;
  if (isUnavailable(error) && !value) return <Unavailable text={error!} />;
  const enabled = !!value?.hosting;
  const elsewhere = hostedElsewhere(value ?? null);
  const toggle = async (on: boolean) => {
    setAsked(on);
    try {
      if (!on && !(await agreeToEndHosted(api, client))) return;
      await client.setEnabled(on);
      setFailure(null);
      setNote(t(on ? HOST_TEXTS.accepting : HOST_TEXTS.notAccepting));
      await reload();
    } catch (e) {
      setFailure(errorText(e));
    } finally {
      setAsked(null);
    }
  };
  return (
    <div class="remote-host">
      <label class="row">
        <input
          type="checkbox"
          data-testid="host-enabled"
          checked={asked ?? enabled}
          disabled={!value || asked !== null}
          onChange={(e) => void toggle((e.target as HTMLInputElement).checked)}
        />
        {t(HOST_TEXTS.allowRemote)}
      </label>
      {note && (
        <p class="muted" role="status">
          {note}
        </p>
      )}
      {!enabled && elsewhere && (
        <p class="muted" data-testid="hosted-elsewhere">
          {hostedByText(t, elsewhere)}
        </p>
      )}
      {value?.inputInjection === false && <p class="muted">{t(HOST_TEXTS.noInput)}</p>}
      {value?.screenCapturePermitted === false && (
        <p class="muted" data-testid="host-pattern">
          {t(HOST_TEXTS.noCapture)}
        </p>
      )}
      {value?.screenCapturePermitted !== false && value?.screenSource === false && (
        <p class="muted" data-testid="host-pattern">
          {t(HOST_TEXTS.noScreenSource)}
        </p>
      )}
      <ErrorLine text={failure || error ? api.said((failure ?? error)!) : null} />
    </div>
  );
}
