import { describe, expect, it } from "vitest";
import {
  applyAudio,
  AUDIO_DEFAULTS,
  checkFigures,
  checkSpec,
  hostSoundNote,
  initialAudio,
  keyName,
  micLive,
  previewCheck,
  readAudioPrefs,
  type AudioCmd,
  type AudioState,
} from "../../src/features/audio/model";
import { MemoryStorage } from "./helpers";

describe("audio controls", () => {
  const s0 = initialAudio(readAudioPrefs(new MemoryStorage()));
  const ptt = { ...s0, micMode: "pushToTalk" as const, pttHeld: true };

  it("start from the defaults", () => {
    expect(s0).toEqual({
      hostMuted: false,
      hostVolume: 1,
      micMuted: false,
      micVolume: 1,
      micMode: "off",
      pttHeld: false,
      echoCancellation: true,
      fec: true,
      sidetone: false,
    });
    const st = new MemoryStorage();
    st.setItem("tr.audio.v1", JSON.stringify({ hostAudio: false, hostVolume: 2, micMode: "loud" }));
    expect(readAudioPrefs(st)).toEqual({ ...AUDIO_DEFAULTS, hostAudio: false });
    expect(initialAudio(readAudioPrefs(st)).hostMuted).toBe(true);
  });

  const cases: { name: string; from: AudioState; cmd: AudioCmd; want: Partial<AudioState> }[] = [
    {
      name: "muteAll silences both lanes at once",
      from: s0,
      cmd: { kind: "muteAll", muted: true },
      want: { hostMuted: true, micMuted: true },
    },
    {
      name: "muteAll false brings both back",
      from: { ...s0, hostMuted: true, micMuted: true },
      cmd: { kind: "muteAll", muted: false },
      want: { hostMuted: false, micMuted: false },
    },
    {
      name: "setMuted touches its lane only",
      from: s0,
      cmd: { kind: "setMuted", lane: "mic", muted: true },
      want: { hostMuted: false, micMuted: true },
    },
    { name: "a volume above 1 is clamped", from: s0, cmd: { kind: "setVolume", lane: "mic", volume: 7 }, want: { micVolume: 1 } },
    { name: "a volume below 0 is clamped", from: s0, cmd: { kind: "setVolume", lane: "host", volume: -1 }, want: { hostVolume: 0 } },
    {
      name: "mode off lets go of push-to-talk",
      from: ptt,
      cmd: { kind: "setMicMode", mode: "off" },
      want: { micMode: "off", pttHeld: false },
    },
    {
      name: "mode open keeps the key as held",
      from: ptt,
      cmd: { kind: "setMicMode", mode: "open" },
      want: { micMode: "open", pttHeld: true },
    },
    { name: "echo cancellation", from: s0, cmd: { kind: "setEchoCancellation", enabled: false }, want: { echoCancellation: false } },
    { name: "loss repair", from: s0, cmd: { kind: "setFec", enabled: false }, want: { fec: false } },
  ];
  for (const c of cases) it(c.name, () => expect(applyAudio(c.from, c.cmd)).toEqual({ ...c.from, ...c.want }));

  it("the microphone is live when open, or push-to-talk with the key held, and not muted", () => {
    expect([
      micLive(s0),
      micLive({ ...s0, micMode: "open" }),
      micLive(ptt),
      micLive({ ...ptt, pttHeld: false }),
      micLive({ ...ptt, micMuted: true }),
    ]).toEqual([false, true, true, false, false]);
  });
});

describe("whether the other computer's sound is heard", () => {
  const s0 = initialAudio(readAudioPrefs(new MemoryStorage()));
  const cases: { sound: AudioState["sound"]; en: string | null; zh: string | null }[] = [
    { sound: undefined, en: null, zh: null },
    { sound: "playing", en: null, zh: null },
    {
      sound: "noOutput",
      en: "No sound: this computer's sound output is not available. It comes back once the sound service is running again.",
      zh: "没有声音：本机的声音输出不可用。声音服务恢复运行后会自动恢复。",
    },
    {
      sound: "noHostSound",
      en: "No sound: the other computer is not sending any. It comes back once its sound service is running again.",
      zh: "没有声音：另一台电脑没有发送声音。其声音服务恢复运行后会自动恢复。",
    },
  ];
  for (const c of cases)
    it(`says so for ${c.sound ?? "nothing told"}`, () => {
      const note = hostSoundNote({ ...s0, sound: c.sound });
      expect(note?.en ?? null).toBe(c.en);
      expect(note?.zh ?? null).toBe(c.zh);
    });
});

describe("audio check", () => {
  it("asks for the whole spec the program reads strictly", () => {
    expect(Object.keys(checkSpec(10, true))).toEqual([
      "lossPct",
      "burst",
      "rttMs",
      "jitterMs",
      "seconds",
      "frameMs",
      "red",
      "fec",
      "redDist",
      "seed",
      "parityEvery",
      "feedLoss",
    ]);
    expect(checkSpec(10, false)).toMatchObject({ lossPct: 10, fec: false });
  });

  it("previews fixed figures for 0, 5 and 15 % and the 5 % ones otherwise", () => {
    expect(previewCheck(0).wireLossPct).toBe(0);
    expect(previewCheck(15).wireLossPct).toBe(15);
    expect(previewCheck(10)).toEqual(previewCheck(5));
  });

  it("shows latency, gaps, repaired frames, MOS and bitrate", () => {
    const f = checkFigures({
      p50Ms: 61.5,
      p95Ms: null,
      gapPct: 0.25,
      repairedPct: 9.75,
      mos: 4.3664,
      wireLossPct: 10,
      kbps: 196.4,
      markersSeen: 5,
      markersMissing: 0,
      maxPlcRun: 1,
    });
    expect(f.map((x) => [x.id, x.value])).toEqual([
      ["latency", "61.5 ms (95 %: –)"],
      ["gaps", "0.25 %"],
      ["repaired", "9.75 %"],
      ["mos", "4.37"],
      ["bitrate", "196 kbit/s"],
    ]);
    expect(checkFigures({ ...previewCheck(0), mos: null }).find((x) => x.id === "mos")?.value).toBe("–");
    expect(checkFigures({ ...previewCheck(0), p50Ms: 61.5, p95Ms: 80 }, "zh")[0]!.value).toBe("61.5 毫秒 (95 %: 80 毫秒)");
  });
});

describe("key names", () => {
  it.each([
    ["Backquote", "Backquote (`)", "反引号 (`)"],
    ["KeyA", "A", "A"],
    ["Digit7", "7", "7"],
    ["F9", "F9", "F9"],
    ["Numpad4", "Numpad 4", "小键盘 4"],
    ["Space", "Space", "空格键"],
    ["ControlRight", "Right Ctrl", "右 Ctrl"],
    ["IntlRo", "IntlRo", "IntlRo"],
  ])("%s reads %j, %j", (code, en, zh) => {
    expect(keyName(code, "en")).toBe(en);
    expect(keyName(code, "zh")).toBe(zh);
  });
});
