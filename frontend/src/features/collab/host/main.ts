import "../../../styles/tokens.css";
import "../../../styles/app.css";
import "./host.css";
import { localStore } from "../../../base/storage";
import { HttpBridge, readBridgeInfo } from "../../../bridge/bridge";
import { LOCALE_KEY, resolveLocale } from "../../../i18n/i18n";
import { COLLAB_MISSING_TEXT, decideCollab } from "../../../window/kind";
import { CollabClient } from "../client";
import { connectCollab } from "../connect";
import { mountBubble, mountOverlay } from "./surfaces";

// The collaboration overlay and chat-bubble windows of the host. The overlay
// shows the session's shapes and pointers over the whole screen (the mouse
// passes through it); the bubble shows the chat and takes new lines.
const root = document.getElementById("collab");
const kind = decideCollab(location.search);
const info = readBridgeInfo(window);
if (info) document.documentElement.classList.add("tr-shell");
if (root) {
  if (kind.kind === "collabMissing") {
    root.textContent = COLLAB_MISSING_TEXT;
  } else {
    root.className = `collab-${kind.mode}`;
    root.dataset.session = kind.session;
    if (info) {
      const collab = new CollabClient(new HttpBridge(info, location.origin));
      const overlay = kind.mode === "overlay";
      const session = kind.session;
      // The overlay only watches; the bubble speaks for the person at this
      // computer, under the device's name as the other computer knows it.
      const conn = connectCollab(collab, { sessionId: session, name: kind.name, color: "#3ccfb4", join: !overlay });
      if (overlay) mountOverlay(root, conn.participant);
      else mountBubble(root, conn.participant, kind.name, resolveLocale(null, localStore().getItem(LOCALE_KEY), navigator.languages));
      window.addEventListener("pagehide", () => conn.close());
    }
  }
}
