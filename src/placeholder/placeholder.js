// Stand-in page until the front end is built: it reads the bridge's key (from
// the shell's injected object, or from the URL fragment in a browser), makes
// one call and opens the event socket, and shows what happened.
const status = document.getElementById("status");
const fromShell = window.__TR_BRIDGE__;
const fragment = new URLSearchParams(window.location.hash.slice(1));
const bridge = fromShell ? { key: fromShell.key, label: fromShell.label }
                         : { key: fragment.get("k"), label: fragment.get("w") };
if (!fromShell && window.location.hash) history.replaceState(null, "", window.location.pathname + window.location.search);
window.__trPlaceholder = { invoke: null, ready: false, events: [], payloads: [] };

async function invoke(cmd, args) {
  const r = await fetch("/invoke", {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-TR-Key": bridge.key || "", "X-TR-Window": bridge.label || "" },
    body: JSON.stringify({ cmd, args: args || {} }),
  });
  if (r.status !== 200) throw new Error("HTTP " + r.status + ": " + (await r.text()));
  return r.json();
}

const ws = new WebSocket("ws://" + window.location.host + "/bridge");
ws.binaryType = "arraybuffer";
ws.onopen = () => ws.send(JSON.stringify({ key: bridge.key, window: bridge.label }));
ws.onmessage = (m) => {
  if (typeof m.data !== "string") return;
  const msg = JSON.parse(m.data);
  if (msg.ready) window.__trPlaceholder.ready = true;
  if (msg.event) {
    window.__trPlaceholder.events.push(msg.event);
    window.__trPlaceholder.payloads.push(msg.payload);
  }
};

invoke("app_ready", { page: "placeholder" })
  .then((answer) => {
    window.__trPlaceholder.invoke = answer;
    // The program has no page commands without its front end: the note
    // above says what to do, this line only that the bridge works.
    status.textContent = answer.ok ? "Connected to the program (" + JSON.stringify(answer.value) + ")."
                                   : "Connected to the program; the front end was not built: run make.";
  })
  .catch((e) => {
    window.__trPlaceholder.invoke = { ok: false, error: String(e) };
    status.textContent = "No answer from the program: " + e;
  });
