import { useEffect, useId, useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import { groupDeviceId, readDeviceId } from "../../engine/facade";
import { shownText, type Text } from "../../i18n/i18n";
import { STRINGS } from "../../i18n/strings";
import { ErrorLine } from "../../ui/kit";
import { accountFailure, type BookClient } from "./client";
import { BOOK_TEXTS } from "./texts";

type Translate = (x: Text, args?: Record<string, string | number>) => string;

// The address book lives on the account server in sealed form only: the
// program seals each entry under a key derived from the book password, and the
// server keeps {kdfSalt, entries: [{id, sealed}]}. The entry's id is the
// associated data, so a sealed entry moved under another id does not open.

export interface BookEntry {
  name: string;
  deviceId: string;
  note: string;
}
export interface SealedEntry {
  id: string;
  sealed: string;
}
export interface StoredBook {
  kdfSalt: string | null;
  entries: SealedEntry[];
}

// The errors of the book commands as a person should read them; anything else
// is shown as it came.
const BOOK_ERROR_TEXTS: [RegExp, Text][] = [
  [/^423\b/, { en: "The address book is locked. Unlock it with its password first.", zh: "通讯录已锁定。请先用它的密码解锁。" }],
  [/^400 cannot decrypt\b/, { en: "The password is wrong, or this entry is damaged.", zh: "密码不正确，或此条目已损坏。" }],
  [
    /^400 bad salt\b/,
    { en: "The address book's salt on the server is damaged; it can't be unlocked.", zh: "服务器上通讯录的盐值已损坏，无法解锁。" },
  ],
  [
    /^400 kdf failed\b/,
    { en: "The address book's key could not be derived from this password and salt.", zh: "无法从此密码和盐值推导出通讯录的密钥。" },
  ],
  [/^400 seal failed\b/, { en: "The entry could not be sealed.", zh: "无法加密此条目。" }],
];

export function bookErrorText(message: string): string {
  const known = BOOK_ERROR_TEXTS.find(([re]) => re.test(message));
  return known ? shownText(known[1]) : message;
}

// The server's reply, read strictly: anything that is not a sealed entry is
// dropped rather than shown half-read.
export function readStoredBook(reply: unknown): StoredBook {
  const r = (reply && typeof reply === "object" ? reply : {}) as Record<string, unknown>;
  const kdfSalt = typeof r.kdfSalt === "string" && r.kdfSalt ? r.kdfSalt : null;
  const entries: SealedEntry[] = [];
  if (Array.isArray(r.entries)) {
    for (const e of r.entries as unknown[]) {
      const o = (e && typeof e === "object" ? e : {}) as Record<string, unknown>;
      if (typeof o.id === "string" && o.id && typeof o.sealed === "string") entries.push({ id: o.id, sealed: o.sealed });
    }
  }
  return { kdfSalt, entries };
}

export function readEntry(plain: string): BookEntry | null {
  try {
    const v = JSON.parse(plain) as Record<string, unknown>;
    if (!v || typeof v !== "object" || typeof v.name !== "string") return null;
    return { name: v.name, deviceId: typeof v.deviceId === "string" ? v.deviceId : "", note: typeof v.note === "string" ? v.note : "" };
  } catch {
    return null;
  }
}

// A new book's salt: 16 random bytes, canonical base64.
export function newSalt(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  return btoa(String.fromCharCode(...b));
}

export const newEntryId = () => crypto.randomUUID();

// The server keeps a book's salt with its entries: a book made is kept at
// once with this entry, sealed like the others, so that it stays made while
// it has no entry of its own, and a wrong password opens nothing of it.
// It is never shown.
export const BOOK_MADE_ID = "book-made";
const BOOK_MADE_TEXT = '{"bookMade":1}';

// A password of white space only is no password.
const blank = (password: string) => password.trim() === "";

type Opened = { id: string; entry: BookEntry | null };

// `onShare` hands an opened entry to another account; without it the book
// offers no sharing.
export function BookPanel({
  client,
  t,
  onShare,
}: {
  client: BookClient;
  t: Translate;
  onShare?: (entry: BookEntry, to: string) => Promise<void>;
}) {
  const [unlocked, setUnlocked] = useState(false);
  const [busy, setBusy] = useState(false);
  const [password, setPassword] = useState("");
  // Why the password was refused, said at its field: a new book is refused a
  // blank one (nothing would seal it), a book whose entries none opens with
  // it is refused it (it is not this book's password).
  const [refused, setRefused] = useState<Text | null>(null);
  const refusedId = useId();
  const [salt, setSalt] = useState<string | null>(null);
  const [entries, setEntries] = useState<Opened[]>([]);
  const [editing, setEditing] = useState<{ id: string | null; entry: BookEntry } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [sharing, setSharing] = useState<{ id: string; to: string } | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const fail = (e: unknown) => setError(bookErrorText(errorText(e)));
  // Whether the account has no book yet (no salt and no entry on the server):
  // the password chosen at the first unlock then makes it. Null until read.
  const [isNew, setIsNew] = useState<boolean | null>(null);

  // Lock on leaving the page: the key is not kept for a page nobody looks at.
  useEffect(
    () => () => {
      void client.lock().catch(() => undefined);
    },
    [client],
  );

  const load = async (): Promise<StoredBook> => {
    const book = readStoredBook(await client.stored());
    setIsNew(book.kdfSalt === null && book.entries.length === 0);
    return book;
  };
  useEffect(() => {
    load().catch(() => undefined);
  }, [client]);
  // Opens every entry; how many the key opened (one that opens but is not an
  // entry still opened).
  const openAll = async (book: StoredBook): Promise<number> => {
    const out: Opened[] = [];
    let opened = 0;
    for (const s of book.entries) {
      try {
        const plain = await client.open(s.id, s.sealed);
        opened++;
        if (s.id !== BOOK_MADE_ID) out.push({ id: s.id, entry: readEntry(plain) });
      } catch (e) {
        const m = errorText(e);
        if (/^423\b/.test(m)) throw e;
        if (s.id !== BOOK_MADE_ID) out.push({ id: s.id, entry: null });
      }
    }
    setEntries(out);
    return opened;
  };

  const unlock = async () => {
    const pw = password;
    // A book that exists opens with whatever password made it, none too
    // (another program may have made it so); a new one is not made without one.
    if (isNew !== false && blank(pw)) return setRefused(BOOK_TEXTS.needPassword);
    setBusy(true);
    setError(null);
    setRefused(null);
    setPassword("");
    try {
      const book = await load();
      if (book.kdfSalt === null && book.entries.length === 0 && blank(pw)) return setRefused(BOOK_TEXTS.needPassword);
      const kdfSalt = book.kdfSalt ?? newSalt();
      await client.unlock(pw, kdfSalt);
      if (book.kdfSalt === null && book.entries.length === 0) {
        try {
          await client.put(BOOK_MADE_ID, await client.seal(BOOK_MADE_ID, BOOK_MADE_TEXT), kdfSalt);
        } catch (e) {
          // Not kept, not made: it stays locked, to be made again.
          await client.lock().catch(() => undefined);
          throw e;
        }
        setIsNew(false);
      }
      // Any password derives a key; one that opens none of the book's entries
      // is not its password. The book stays locked, so nothing is sealed with
      // a mistyped password and no entry is shown as broken.
      if ((await openAll(book)) === 0 && book.entries.length > 0) {
        await client.lock();
        setEntries([]);
        return setRefused(BOOK_TEXTS.wrongPassword);
      }
      setSalt(kdfSalt);
      setUnlocked(true);
    } catch (e) {
      fail(e);
    } finally {
      setBusy(false);
    }
  };
  const lock = async () => {
    await client.lock().catch(fail);
    setUnlocked(false);
    setEntries([]);
    setEditing(null);
  };
  const save = async (id: string | null, entry: BookEntry) => {
    setError(null);
    try {
      const entryId = id ?? newEntryId();
      const sealed = await client.seal(entryId, JSON.stringify(entry));
      await client.put(entryId, sealed, salt);
      setEditing(null);
      await openAll(await load());
    } catch (e) {
      fail(e);
    }
  };
  const share = async (entry: BookEntry, to: string) => {
    setError(null);
    setNotice(null);
    try {
      await onShare!(entry, to);
      setSharing(null);
      setNotice(t(BOOK_TEXTS.shared, { name: entry.name, email: to }));
    } catch (e) {
      setError(accountFailure(e));
    }
  };
  const remove = async (id: string) => {
    setError(null);
    try {
      await client.remove(id);
      setEntries((list) => list.filter((x) => x.id !== id));
    } catch (e) {
      fail(e);
    }
  };

  if (!unlocked) {
    return (
      <form
        class="card"
        data-testid="book-locked"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void unlock();
        }}
      >
        <p data-testid="book-locked-text">{t(isNew ? BOOK_TEXTS.newBook : BOOK_TEXTS.locked)}</p>
        <label class="field">
          <span>{t(BOOK_TEXTS.bookPassword)}</span>
          <input
            type="password"
            autoComplete="off"
            aria-invalid={refused !== null}
            aria-describedby={refused ? refusedId : undefined}
            value={password}
            onInput={(e) => {
              setPassword((e.target as HTMLInputElement).value);
              setRefused(null);
            }}
          />
        </label>
        {refused && (
          <p class="form-error" role="alert" id={refusedId} data-testid="book-password-refused">
            {t(refused)}
          </p>
        )}
        <button type="submit" class="button primary" disabled={busy}>
          {t(busy ? BOOK_TEXTS.unlocking : isNew ? BOOK_TEXTS.create : BOOK_TEXTS.unlock)}
        </button>
        <ErrorLine text={error} />
      </form>
    );
  }
  return (
    <div class="card" data-testid="book">
      <div class="row-actions">
        <button type="button" class="button" onClick={() => setEditing({ id: null, entry: { name: "", deviceId: "", note: "" } })}>
          {t(BOOK_TEXTS.add)}
        </button>
        <button type="button" class="button" onClick={() => void lock()}>
          {t(BOOK_TEXTS.lock)}
        </button>
      </div>
      {editing && <EntryForm t={t} value={editing.entry} onCancel={() => setEditing(null)} onSave={(v) => void save(editing.id, v)} />}
      {entries.length === 0 ? (
        <p class="muted">{t(BOOK_TEXTS.bookEmpty)}</p>
      ) : (
        <ul class="list" data-testid="book-entries">
          {entries.map((x) => (
            <li key={x.id} class="list-row wrap">
              {x.entry ? (
                <span>
                  <span class="row-title">{x.entry.name}</span> <span class="mono">{groupDeviceId(x.entry.deviceId)}</span>{" "}
                  <span class="muted">{x.entry.note}</span>
                </span>
              ) : (
                <span class="muted">{t(BOOK_TEXTS.unreadable)}</span>
              )}
              <span class="row-actions">
                {x.entry && onShare && (
                  <button type="button" class="button" onClick={() => setSharing({ id: x.id, to: "" })}>
                    {t(BOOK_TEXTS.share)}
                  </button>
                )}
                {x.entry && (
                  <button type="button" class="button" onClick={() => setEditing({ id: x.id, entry: x.entry! })}>
                    {t(BOOK_TEXTS.edit)}
                  </button>
                )}
                <button type="button" class="button" onClick={() => void remove(x.id)}>
                  {t(BOOK_TEXTS.remove)}
                </button>
              </span>
              {sharing?.id === x.id && x.entry && (
                <form
                  class="share-form"
                  data-testid="book-share-form"
                  noValidate
                  onSubmit={(e) => {
                    e.preventDefault();
                    void share(x.entry!, sharing.to.trim());
                  }}
                >
                  <label class="field">
                    <span>{t(BOOK_TEXTS.shareWith)}</span>
                    <input
                      type="email"
                      value={sharing.to}
                      onInput={(e) => {
                        const to = (e.target as HTMLInputElement).value;
                        setSharing({ id: x.id, to });
                      }}
                    />
                  </label>
                  <button type="submit" class="button primary" disabled={!sharing.to.trim()} aria-describedby="book-share-hint">
                    {t(BOOK_TEXTS.share)}
                  </button>
                  <button type="button" class="button" onClick={() => setSharing(null)}>
                    {t(BOOK_TEXTS.cancel)}
                  </button>
                  <p class="muted share-hint" id="book-share-hint">
                    {t(BOOK_TEXTS.shareHint)}
                  </p>
                </form>
              )}
            </li>
          ))}
        </ul>
      )}
      {notice && (
        <p class="muted" role="status">
          {notice}
        </p>
      )}
      <ErrorLine text={error} />
    </div>
  );
}

function EntryForm({
  t,
  value,
  onSave,
  onCancel,
}: {
  t: Translate;
  value: BookEntry;
  onSave: (v: BookEntry) => void;
  onCancel: () => void;
}) {
  const [v, setV] = useState(value);
  // Why the device ID was refused, beside it.
  const [badId, setBadId] = useState(false);
  const badIdId = useId();
  const field = (k: keyof BookEntry, label: Text) => (
    <label class="field">
      <span>{t(label)}</span>
      <input
        name={`entry-${k}`}
        aria-invalid={k === "deviceId" && badId}
        aria-describedby={k === "deviceId" && badId ? badIdId : undefined}
        value={v[k]}
        onInput={(e) => {
          const x = (e.target as HTMLInputElement).value;
          setV((cur) => ({ ...cur, [k]: x }));
          if (k === "deviceId") setBadId(false);
        }}
      />
    </label>
  );
  return (
    <form
      data-testid="book-entry-form"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        // An entry may have no device ID; one it has is nine digits, kept as digits.
        const id = v.deviceId.trim() ? readDeviceId(v.deviceId) : "";
        if (id === null) return setBadId(true);
        onSave({ name: v.name.trim(), deviceId: id, note: v.note });
      }}
    >
      {field("name", BOOK_TEXTS.name)}
      {field("deviceId", BOOK_TEXTS.deviceId)}
      {badId && (
        <p class="form-error" role="alert" id={badIdId} data-testid="entry-bad-id">
          {t(STRINGS["home.badId"])}
        </p>
      )}
      {field("note", BOOK_TEXTS.note)}
      <div class="row-actions">
        <button type="submit" class="button primary" disabled={!v.name.trim()}>
          {t(BOOK_TEXTS.save)}
        </button>
        <button type="button" class="button" onClick={onCancel}>
          {t(BOOK_TEXTS.cancel)}
        </button>
      </div>
    </form>
  );
}
