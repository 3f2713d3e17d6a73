// The questions put to the person before an act that would end what is
// live (a live session's tab closed, hosting switched off), as quitting
// asks: what the act ends, Cancel and the act. One shows at a time. A
// question whose reason is gone while it is open is withdrawn, answered no:
// the act it guarded is not done on an answer given to another state.
import type { Store } from "../base/store";
import type { Text } from "../i18n/i18n";
import type { ShellState } from "./state";

export interface Question {
  title: Text;
  detail: Text;
  // The act's button ("End session", "Turn off").
  act: Text;
  args?: Record<string, string | number>;
}

export interface OpenQuestion extends Question {
  id: number;
}

export class Questions {
  private next = 1;
  private readonly open = new Map<number, { answer: (yes: boolean) => void; still: () => boolean }>();

  constructor(private readonly store: Store<ShellState>) {}

  // True once the person chose the act; false on Cancel, or once `still`
  // stops holding while the question is open.
  ask(q: Question, still: () => boolean = () => true): Promise<boolean> {
    const id = this.next++;
    return new Promise((answer) => {
      this.open.set(id, { answer, still });
      this.store.set((s) => ({ ...s, questions: [...s.questions, { ...q, id }] }));
    });
  }

  answer(id: number, yes: boolean): void {
    const q = this.open.get(id);
    if (!q) return;
    this.open.delete(id);
    this.store.set((s) => ({ ...s, questions: s.questions.filter((x) => x.id !== id) }));
    q.answer(yes);
  }

  // After every change of the shell's state.
  review(): void {
    for (const [id, q] of [...this.open]) if (!q.still()) this.answer(id, false);
  }

  stop(): void {
    for (const id of [...this.open.keys()]) this.answer(id, false);
  }
}
