import { useEffect, useState } from "preact/hooks";
import type { Codec, EngineFacade, Quality, Settings } from "../engine/facade";
import { errorText } from "../base/errors";
import { translate, type Locale, type Text } from "../i18n/i18n";
import { ErrorLine } from "./kit";

export const SETTINGS_TEXTS = {
  picture: { en: "Picture", zh: "画面" },
  fidelity: { en: "Fidelity", zh: "高保真" },
  fidelityHint: { en: "4:4:4 · up to 60 Mbps", zh: "4:4:4 · 最高 60 Mbps" },
  balanced: { en: "Balanced", zh: "均衡" },
  balancedHint: { en: "4:2:0 · adaptive", zh: "4:2:0 · 自适应" },
  speed: { en: "Speed", zh: "速度" },
  speedHint: { en: "4:2:0 · latency first", zh: "4:2:0 · 低延迟优先" },
  codec: { en: "Video codec", zh: "视频编码" },
  codecAuto: { en: "Automatic", zh: "自动" },
} satisfies Record<string, Text>;

const PRESETS: { q: Quality; name: Text; hint: Text }[] = [
  { q: "fidelity", name: SETTINGS_TEXTS.fidelity, hint: SETTINGS_TEXTS.fidelityHint },
  { q: "balanced", name: SETTINGS_TEXTS.balanced, hint: SETTINGS_TEXTS.balancedHint },
  { q: "speed", name: SETTINGS_TEXTS.speed, hint: SETTINGS_TEXTS.speedHint },
];
const CODECS: Codec[] = ["auto", "h264", "hevc", "av1"];

// The preset and codec live in the engine's settings, so a reload reads back
// what was saved.
export function PictureSettings({ engine, locale }: { engine: EngineFacade; locale: Locale }) {
  const t = translate(locale);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    engine.getSettings().then(setSettings, (e) => setError(errorText(e)));
  }, [engine]);
  const save = (patch: { quality?: Quality; codec?: Codec }) => {
    setError(null);
    engine.updateSettings(patch).then(setSettings, (e) => setError(errorText(e)));
  };
  return (
    <div class="picture-settings">
      <div class="presets" role="radiogroup" aria-label={t(SETTINGS_TEXTS.picture)}>
        {PRESETS.map((p) => (
          <button
            type="button"
            role="radio"
            key={p.q}
            data-quality={p.q}
            aria-checked={settings?.quality === p.q}
            class={settings?.quality === p.q ? "preset active" : "preset"}
            disabled={!settings}
            onClick={() => save({ quality: p.q })}
          >
            <span class="row-title">{t(p.name)}</span>
            <span class="muted">{t(p.hint)}</span>
          </button>
        ))}
      </div>
      <label class="field">
        <span>{t(SETTINGS_TEXTS.codec)}</span>
        <select
          data-testid="codec"
          disabled={!settings}
          value={settings?.codec ?? "auto"}
          onChange={(e) => save({ codec: (e.target as HTMLSelectElement).value as Codec })}
        >
          {CODECS.map((c) => (
            <option key={c} value={c}>
              {c === "auto" ? t(SETTINGS_TEXTS.codecAuto) : c.toUpperCase()}
            </option>
          ))}
        </select>
      </label>
      <ErrorLine text={error} />
    </div>
  );
}
