// What the host's collaboration windows draw, from a client's view.

import { T, translate, type Locale, type Text } from "../../../i18n/i18n";
import { COLLAB_TEXTS } from "../texts";
import { chatLineText, type CollabParticipant, type Shape } from "../participant";

const SVG = "http://www.w3.org/2000/svg";

function pathOf(shape: Shape, w: number, h: number): string {
  return shape.points.map(([x, y], i) => `${i === 0 ? "M" : "L"}${(x * w).toFixed(1)} ${(y * h).toFixed(1)}`).join(" ");
}

// Shapes and pointers in coordinates relative to the window (0..1 on both axes).
export function mountOverlay(root: HTMLElement, client: CollabParticipant): () => void {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("class", "collab-overlay-layer");
  svg.setAttribute("data-testid", "collab-overlay");
  svg.style.cssText = "position:fixed;inset:0;width:100vw;height:100vh;pointer-events:none;background:transparent";
  root.appendChild(svg);
  const draw = () => {
    const w = window.innerWidth || 1,
      h = window.innerHeight || 1;
    const v = client.view();
    svg.replaceChildren();
    for (const s of v.shapes) {
      const p = document.createElementNS(SVG, "path");
      p.setAttribute("d", pathOf(s, w, h));
      p.setAttribute("stroke", s.color);
      p.setAttribute("stroke-width", String(s.width));
      p.setAttribute("fill", "none");
      p.setAttribute("data-shape", `${s.id.actor}:${s.id.seq}`);
      svg.appendChild(p);
    }
    for (const [actor, c] of v.cursors) {
      if (!c.pos) continue;
      const dot = document.createElementNS(SVG, "circle");
      dot.setAttribute("cx", String(c.pos[0] * w));
      dot.setAttribute("cy", String(c.pos[1] * h));
      dot.setAttribute("r", "6");
      dot.setAttribute("fill", v.people.find((p) => p.actor === actor)?.color ?? "#f80");
      dot.setAttribute("data-cursor", String(actor));
      svg.appendChild(dot);
    }
    root.dataset.chat = String(v.chat.length);
    root.dataset.shapes = String(v.shapes.length);
    root.dataset.cursors = String(v.cursors.size);
  };
  window.addEventListener("resize", draw);
  draw();
  return client.onChange(draw);
}

export const BUBBLE_TEXTS = {
  writingAs: T("You write as {name}", "你以 {name} 的身份发言"),
  close: T("Close chat", "关闭聊天"),
  open: T("Open chat", "打开聊天"),
} satisfies Record<string, Text>;

const element = <K extends keyof HTMLElementTagNameMap>(tag: K, cls: string, text = ""): HTMLElementTagNameMap[K] => {
  const el = document.createElement(tag);
  el.className = cls;
  el.textContent = text;
  return el;
};

// The chat card at the window's lower right: its title, whom the person here
// writes as, the lines with their senders, the field and Send, and × that
// folds it into a small button (the window shows and takes the pointer only
// where its page draws). A line from someone else unfolds it again.
export function mountBubble(root: HTMLElement, client: CollabParticipant, name: string, locale: Locale = "en"): () => void {
  const t = translate(locale);
  const card = element("section", "collab-card");
  card.setAttribute("aria-label", t(COLLAB_TEXTS.chat));
  const head = element("header", "collab-card-head");
  const title = element("h1", "collab-card-title", t(COLLAB_TEXTS.chat));
  const from = element("p", "collab-card-from", t(BUBBLE_TEXTS.writingAs, { name }));
  const close = element("button", "collab-card-close", "×");
  close.type = "button";
  close.title = t(BUBBLE_TEXTS.close);
  close.setAttribute("aria-label", t(BUBBLE_TEXTS.close));
  head.append(title, close, from);
  const list = element("ol", "collab-chat");
  list.setAttribute("data-testid", "collab-chat");
  const form = element("form", "collab-card-form");
  const input = element("input", "");
  input.placeholder = t(COLLAB_TEXTS.messageHint);
  input.setAttribute("aria-label", t(COLLAB_TEXTS.message));
  input.maxLength = 4000;
  const send = element("button", "button small primary", t(COLLAB_TEXTS.send));
  send.type = "submit";
  send.disabled = true;
  form.append(input, send);
  card.append(head, list, form);
  const reopen = element("button", "collab-card-open");
  reopen.type = "button";
  reopen.title = t(BUBBLE_TEXTS.open);
  reopen.setAttribute("aria-label", t(BUBBLE_TEXTS.open));
  reopen.hidden = true;

  const fold = (folded: boolean) => {
    card.hidden = folded;
    reopen.hidden = !folded;
  };
  close.addEventListener("click", () => fold(true));
  reopen.addEventListener("click", () => {
    fold(false);
    input.focus();
  });
  input.addEventListener("input", () => {
    send.disabled = !input.value.trim();
  });
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    if (!input.value.trim()) return;
    client.chat(input.value);
    input.value = "";
    send.disabled = true;
  });
  root.append(card, reopen);
  let shown = 0;
  const draw = () => {
    const v = client.view();
    list.replaceChildren(
      ...v.chat.map((line) => {
        const li = document.createElement("li");
        li.textContent = chatLineText(line, locale);
        return li;
      }),
    );
    if (v.chat.slice(shown).some((line) => line.from !== client.actor)) fold(false);
    shown = v.chat.length;
    list.scrollTop = list.scrollHeight;
  };
  draw();
  return client.onChange(draw);
}
