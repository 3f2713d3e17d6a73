import type { Bridge } from "../bridge/bridge";
import { EngineBinding, unreachableReason } from "./client";
import { DemoEngine } from "./demo";
import type { EngineFacade } from "./facade";

export interface FacadeChoice {
  facade: EngineFacade;
  // Why the demo is in use, for the console; null with the engine.
  demoReason: string | null;
}

// The demo only when no program answers: no bridge (a plain browser), a bridge
// that cannot be reached, or ?demo=1.
export async function chooseFacade(bridge: Bridge | null, query: URLSearchParams): Promise<FacadeChoice> {
  if (query.get("demo") === "1") return { facade: new DemoEngine(), demoReason: "?demo=1" };
  if (!bridge) return { facade: new DemoEngine(), demoReason: "opened without the program" };
  const unreachable = await unreachableReason(bridge);
  if (unreachable !== null) return { facade: new DemoEngine(), demoReason: unreachable };
  return { facade: new EngineBinding(bridge), demoReason: null };
}
