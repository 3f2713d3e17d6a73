import type { Feature } from "./registry";

// Every feature of the interface: each folder here whose index exports
// `feature` (features/<name>/index.ts). Adding a folder adds the feature;
// the registry sorts their contributions, so their order here does not matter.
const modules = import.meta.glob<Feature>("./*/index.{ts,tsx}", { eager: true, import: "feature" });

export const FEATURES: readonly Feature[] = Object.values(modules);
