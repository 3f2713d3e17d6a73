// What the host's collaboration windows draw, from a client's view.

import { T, translate, type Locale } from "../../../i18n/i18n";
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

const MESSAGE = T("Message", "消息");

export function mountBubble(root: HTMLElement, client: CollabParticipant, locale: Locale = "en"): () => void {
  const list = document.createElement("ol");
  list.className = "collab-chat";
  list.setAttribute("data-testid", "collab-chat");
  const form = document.createElement("form");
  const input = document.createElement("input");
  input.placeholder = translate(locale)(MESSAGE);
  input.setAttribute("aria-label", translate(locale)(MESSAGE));
  form.appendChild(input);
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    client.chat(input.value);
    input.value = "";
  });
  root.append(list, form);
  const draw = () => {
    const v = client.view();
    list.replaceChildren(
      ...v.chat.map((line) => {
        const li = document.createElement("li");
        li.textContent = chatLineText(line, locale);
        return li;
      }),
    );
  };
  draw();
  return client.onChange(draw);
}
