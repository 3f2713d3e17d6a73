import { groupDeviceId } from "../engine/facade";
import { pick } from "../i18n/i18n";
import { chordLabel } from "./chords";
import type { PaletteItem } from "./palette";
import type { Shell } from "./shell";

// The palette's items in their fixed order: navigation, open sessions, the
// shell's own commands, feature commands whose `when` holds, known devices.
export function paletteItems(shell: Shell, mac: boolean): PaletteItem[] {
  const s = shell.state;
  const items: PaletteItem[] = [];
  const goTo = shell.t("palette.goTo");
  for (const n of shell.nav()) {
    items.push({
      id: `nav:${n.id}`,
      title: pick(n.label, s.locale),
      group: goTo,
      keywords: [n.id],
      ...(n.shortcut ? { hint: chordLabel(`⌘${n.shortcut}`, mac) } : {}),
      run: () => shell.navigate(n.id),
    });
  }
  const sessionsGroup = shell.t("palette.sessions");
  for (const o of s.sessions) {
    items.push({
      id: `session:${o.info.sessionId}`,
      title: shell.t("palette.switchTo", { name: shell.said(o.info.device.name) }),
      group: sessionsGroup,
      run: () => shell.focusTab(o.info.sessionId),
    });
  }
  const app = shell.t("palette.app");
  items.push({
    id: "shell:theme",
    title: shell.t(s.theme === "dark" ? "palette.themeLight" : "palette.themeDark"),
    group: app,
    keywords: ["theme", "dark", "light", "appearance"],
    run: () => shell.toggleTheme(),
  });
  items.push({
    id: "shell:language",
    title: shell.t("palette.language"),
    group: app,
    keywords: ["language", "中文", "english"],
    run: () => shell.setLocale(s.locale === "zh" ? "en" : "zh"),
  });
  items.push({
    id: "shell:shortcuts",
    title: shell.t("palette.shortcuts"),
    group: app,
    keywords: ["keys", "help"],
    hint: chordLabel("⌘/", mac),
    run: () => shell.openSheet("shortcuts"),
  });
  items.push({
    id: "shell:tour",
    title: shell.t("palette.tour"),
    group: app,
    keywords: ["welcome", "onboarding"],
    run: () => shell.restartTour(),
  });
  const focused = s.sessions.find((o) => o.info.sessionId === s.tab);
  if (focused) {
    items.push({
      id: "shell:end",
      title: shell.t("palette.endWith", { name: shell.said(focused.info.device.name) }),
      group: app,
      hint: chordLabel("⌘⇧W", mac),
      run: () => shell.endSession(focused.info.sessionId),
    });
  }
  for (const c of shell.registry.slots.commands) {
    let visible = true;
    try {
      visible = c.when ? c.when(shell.api) : true;
    } catch {
      visible = false;
    }
    if (!visible) continue;
    items.push({
      id: `cmd:${c.id}`,
      title: pick(c.title, s.locale),
      group: pick(c.group, s.locale),
      keywords: c.keywords ?? [],
      ...(c.hint ? { hint: c.hint } : {}),
      run: () => c.run(shell.api),
    });
  }
  const devices = shell.t("palette.devices");
  for (const d of s.devices) {
    items.push({
      id: `device:${d.id}`,
      title: shell.t("palette.connectTo", { name: shell.said(d.name) }),
      group: devices,
      keywords: [d.id.replace(/\D/g, "")],
      hint: groupDeviceId(d.id),
      run: () => {
        const open = s.sessions.find((o) => o.info.device.id.replace(/\D/g, "") === d.id.replace(/\D/g, ""));
        if (open) shell.focusTab(open.info.sessionId);
        else shell.quickConnect(d.id.replace(/\D/g, ""));
      },
    });
  }
  return items;
}
