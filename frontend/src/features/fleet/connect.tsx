import { useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import { ErrorLine } from "../../ui/kit";
import { fleetErrorText, type FleetClient } from "./client";
import { FLEET_TEXTS, type Translate } from "./texts";

// The program's refusal of a token of the wrong form.
const NOT_A_TOKEN = "not a fleet member token";

// Without a fleet member token: how to get one and where it goes.
export function FleetConnect({ client, t, onConnected }: { client: FleetClient; t: Translate; onConnected: () => void }) {
  const [token, setToken] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const connect = async () => {
    setBusy(true);
    setError(null);
    try {
      await client.setToken(token.trim());
    } catch (e) {
      const text = errorText(e);
      setError(text.trim() === NOT_A_TOKEN ? t(FLEET_TEXTS.badToken) : text);
      setBusy(false);
      return;
    }
    // The token is kept only once the service took it: one it refuses (or
    // could not be asked about) is forgotten again and the form stays.
    try {
      await client.me();
      setToken("");
      onConnected();
    } catch (e) {
      await client.signOut().catch(() => {});
      setError(fleetErrorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form
      class="card stack fleet-connect"
      data-testid="fleet-connect"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        void connect();
      }}
    >
      <h2 class="card-title">{t(FLEET_TEXTS.connectTitle)}</h2>
      <p>{t(FLEET_TEXTS.connectHow)}</p>
      <div class="row">
        <label class="field">
          <span>{t(FLEET_TEXTS.memberToken)}</span>
          <input
            type="password"
            name="fleetToken"
            autoComplete="off"
            spellcheck={false}
            value={token}
            onInput={(e) => setToken((e.target as HTMLInputElement).value)}
          />
        </label>
        <button type="submit" class="button primary" disabled={busy || token.trim() === ""}>
          {t(FLEET_TEXTS.connect)}
        </button>
      </div>
      <ErrorLine text={error} />
    </form>
  );
}
