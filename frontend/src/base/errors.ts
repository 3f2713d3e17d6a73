// The text a failure shows a person: an Error's message, anything else as text.
export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
