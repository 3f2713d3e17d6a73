import { useEffect, useState } from "preact/hooks";
import { saveJson } from "../../base/storage";
import { T, type Text } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { useApp } from "../../ui/hooks";
import { act, KIT_TEXTS, Row, Toggle } from "../../ui/kit";
import { audioClient, type AudioDeviceList } from "./client";
import { AUDIO_KEY, audioPrefsOf, keyName, readAudioPrefs, type AudioPrefs } from "./model";
import { AS } from "./panel";
import { programText } from "../../i18n/program";

// How the program says it captures this computer's sound.
const CAPTURE_TEXTS: readonly Text[] = [{ en: "PulseAudio monitor", zh: "PulseAudio 的监听源" }];

const ST = {
  outputs: T("Speakers", "扬声器"),
  inputs: T("Microphones", "麦克风"),
  systemCapture: T("Computer sound is captured with {how}", "电脑声音通过 {how} 采集"),
  noDevices: T("None found", "未找到"),
  isDefault: T("default", "默认"),
  pttKey: T("Push-to-talk key", "按键通话键"),
  pressKey: T("Press a key…", "请按一个键…"),
  hostAudio: T("Play the other computer's sound", "播放另一台电脑的声音"),
  volume: T("Volume", "音量"),
};

// Shown outside the program or when the device list cannot be read.
const DEMO_DEVICES: AudioDeviceList = {
  outputs: [
    { name: "Built-in speakers", isDefault: true },
    { name: "USB headset", isDefault: false },
  ],
  inputs: [
    { name: "Built-in microphone", isDefault: true },
    { name: "USB headset", isDefault: false },
  ],
  systemCapture: "PulseAudio monitor",
};

// Settings › Audio: the defaults new sessions start with, and this
// computer's audio devices.
export function AudioSettings({ api }: { api: AppApi }) {
  useApp(api);
  const [prefs, setPrefs] = useState<AudioPrefs>(() => readAudioPrefs(api.storage));
  const [devices, setDevices] = useState<{ list: AudioDeviceList; demo: boolean } | null>(null);
  const [capturing, setCapturing] = useState(false);
  const client = audioClient(api);
  useEffect(() => {
    if (!client) {
      setDevices({ list: DEMO_DEVICES, demo: true });
      return;
    }
    let live = true;
    client.devices().then(
      (list) => {
        if (live) setDevices({ list, demo: false });
      },
      (e: unknown) => {
        console.warn("[audio] devices:", e);
        if (live) setDevices({ list: DEMO_DEVICES, demo: true });
      },
    );
    return () => {
      live = false;
    };
  }, [api.inShell]);
  useEffect(() => {
    if (!capturing) return;
    const take = (e: KeyboardEvent) => {
      e.preventDefault();
      setCapturing(false);
      if (e.code !== "Escape") setPrefs((p) => ({ ...p, pttKey: e.code }));
    };
    window.addEventListener("keydown", take, { capture: true });
    return () => window.removeEventListener("keydown", take, { capture: true });
  }, [capturing]);
  // Inside the program its defaults are the ones that count: shown as it
  // keeps them, and what it answers to a save is what is shown after.
  useEffect(() => {
    if (!client) return;
    let live = true;
    client.getDefaults().then(
      (d) => {
        if (live) setPrefs(audioPrefsOf(d));
      },
      (e: unknown) => console.warn("[audio] defaults:", e),
    );
    return () => {
      live = false;
    };
  }, [api.inShell]);
  const update = (patch: Partial<AudioPrefs>) => setPrefs((p) => ({ ...p, ...patch }));
  const save = async () => {
    saveJson(api.storage, AUDIO_KEY, prefs);
    if (client) {
      const kept = await act(api, () => client.setDefaults(prefs));
      if (kept === null) return;
      const shown = audioPrefsOf(kept);
      setPrefs(shown);
      saveJson(api.storage, AUDIO_KEY, shown);
    }
    api.toast(api.t(AS.saved), { kind: "success" });
  };
  const list = (title: string, entries: AudioDeviceList["outputs"], testid: string) => (
    <>
      <h4>{title}</h4>
      <ul class="plain" data-testid={testid}>
        {entries.length === 0 ? (
          <li class="muted">{api.t(ST.noDevices)}</li>
        ) : (
          entries.map((d, i) => (
            <li key={`${i}-${d.name}`}>
              {d.name}
              {d.isDefault && <span class="muted small"> · {api.t(ST.isDefault)}</span>}
            </li>
          ))
        )}
      </ul>
    </>
  );
  return (
    <div class="feature" data-testid="audio-settings">
      <Toggle label={api.t(ST.hostAudio)} checked={prefs.hostAudio} onChange={(v) => update({ hostAudio: v })} />
      <Row label={api.t(ST.volume)}>
        <input
          type="range"
          min="0"
          max="1"
          step="0.05"
          value={prefs.hostVolume}
          aria-label={api.t(ST.volume)}
          onInput={(e) => update({ hostVolume: Number((e.target as HTMLInputElement).value) })}
        />
      </Row>
      <Row label={api.t(AS.mic)}>
        <select
          value={prefs.micMode}
          aria-label={api.t(AS.mic)}
          onChange={(e) => update({ micMode: (e.target as HTMLSelectElement).value as AudioPrefs["micMode"] })}
        >
          <option value="off">{api.t(AS.micOff)}</option>
          <option value="open">{api.t(AS.micOpen)}</option>
          <option value="pushToTalk">{api.t(AS.micPtt)}</option>
        </select>
      </Row>
      <Row label={api.t(ST.pttKey)}>
        <button type="button" class="button small" data-testid="audio-ptt-key" onClick={() => setCapturing(true)}>
          {capturing ? api.t(ST.pressKey) : keyName(prefs.pttKey, api.locale)}
        </button>
      </Row>
      <Toggle label={api.t(AS.echo)} checked={prefs.echoCancellation} onChange={(v) => update({ echoCancellation: v })} />
      <Toggle label={api.t(AS.fec)} checked={prefs.fec} onChange={(v) => update({ fec: v })} />
      <button type="button" class="button small" data-testid="audio-save-defaults" onClick={() => void save()}>
        {api.t(AS.saveDefaults)}
      </button>
      {devices && (
        <div data-testid="audio-devices" data-demo={devices.demo ? "1" : "0"}>
          {devices.demo && <p class="muted small">{api.t(KIT_TEXTS.demoData)}</p>}
          {list(api.t(ST.outputs), devices.list.outputs, "audio-outputs")}
          {list(api.t(ST.inputs), devices.list.inputs, "audio-inputs")}
          <p class="muted small">{api.t(ST.systemCapture, { how: programText(devices.list.systemCapture, api.locale, CAPTURE_TEXTS) })}</p>
        </div>
      )}
    </div>
  );
}
