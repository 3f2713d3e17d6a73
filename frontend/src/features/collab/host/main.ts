import "../../../styles/tokens.css";
import "../../../styles/app.css";
import { readBridgeInfo } from "../../../bridge/bridge";
import { COLLAB_MISSING_TEXT, decideCollab } from "../../../window/kind";

// The collaboration overlay and chat-bubble windows. The collaboration layer
// draws into #collab; without a valid query the page says what is missing.
const root = document.getElementById("collab");
const kind = decideCollab(location.search);
const bridge = readBridgeInfo(window);
if (bridge) document.documentElement.classList.add("tr-shell");
if (root) {
  if (kind.kind === "collabMissing") {
    root.textContent = COLLAB_MISSING_TEXT;
  } else {
    root.className = `collab-${kind.mode}`;
    root.dataset.session = kind.session;
  }
}
