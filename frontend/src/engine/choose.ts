import { BridgeError, type Bridge } from "../bridge/bridge";
import { DemoEngine } from "./demo";
import { EngineBinding } from "./engine";
import type { EngineFacade } from "./facade";

export interface FacadeChoice {
  facade: EngineFacade;
  // Why the demo is in use, for the console; null with the engine.
  demoReason: string | null;
}

// The demo only when no program answers: no bridge (a plain browser), a bridge
// that cannot be reached, or ?demo=1. A program that answers with an error
// (its engine failed to start) keeps the engine binding so the page shows that
// error instead of a make-believe connection.
export async function chooseFacade(bridge: Bridge | null, query: URLSearchParams): Promise<FacadeChoice> {
  if (query.get("demo") === "1") return { facade: new DemoEngine(), demoReason: "?demo=1" };
  if (!bridge) return { facade: new DemoEngine(), demoReason: "opened without the program" };
  try {
    await bridge.invoke("get_identity");
  } catch (e) {
    if (e instanceof BridgeError && e.kind === "unreachable") {
      return { facade: new DemoEngine(), demoReason: e.message };
    }
  }
  return { facade: new EngineBinding(bridge), demoReason: null };
}
