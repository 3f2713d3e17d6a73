import { T } from "./i18n";

// Figures with their unit, written as each language writes them.
export const UNITS = {
  ms: T("{ms} ms", "{ms} 毫秒"),
  us: T("{us} µs", "{us} 微秒"),
  fps: T("{fps} fps", "{fps} 帧/秒"),
};
