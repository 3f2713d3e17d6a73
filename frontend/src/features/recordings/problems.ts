import type { Locale } from "../../i18n/i18n";
import { sayMade, type MadeText } from "../../i18n/program";

// What keeps a recording from being read, as the program says it (the
// listing's "problem", and the failures of playing, exporting and deleting),
// in words of the page's language. Other failures pass through as the
// program's texts (an export that cannot be written says "i/o: …").
export const RECORDING_PROBLEMS: readonly MadeText[] = [
  {
    made: "i/o: the recordings folder cannot be read: {reason}",
    said: { en: "The recordings folder cannot be read ({reason}).", zh: "无法读取录制文件夹（{reason}）。" },
  },
  {
    made: "i/o: the recording's file cannot be read: {reason}",
    said: { en: "This recording's file cannot be read ({reason}).", zh: "无法读取此录制的文件（{reason}）。" },
  },
  {
    made: "i/o: the recording's file is empty",
    said: { en: "This recording's file is empty: nothing of it was kept.", zh: "此录制的文件是空的：其中什么也没有保存下来。" },
  },
  {
    made: "i/o: the recording's file is a folder",
    said: {
      en: "In place of this recording's file there is a folder; deleting the recording deletes that folder with what it holds.",
      zh: "此录制文件的位置上是一个文件夹；删除此录制会连同其中的内容一起删除该文件夹。",
    },
  },
  {
    made: "not an Tovak Remote recording",
    said: { en: "This recording's file is not a Tovak Remote recording.", zh: "此录制的文件不是 Tovak Remote 录制。" },
  },
  {
    made: "wrong key or tampered header",
    said: {
      en: "This recording's file is damaged or belongs to another recording.",
      zh: "此录制的文件已损坏，或属于另一个录制。",
    },
  },
  {
    made: "record {n} failed authentication (tampered or wrong key)",
    said: {
      en: "This recording's file is damaged: its record {n} does not pass its check.",
      zh: "此录制的文件已损坏：其第 {n} 条记录未通过校验。",
    },
  },
  {
    made: "unsupported recording version {v}",
    said: {
      en: "This recording's file is of a format this version of Tovak Remote cannot read (version {v}).",
      zh: "此版本的 Tovak Remote 无法读取此录制文件的格式（版本 {v}）。",
    },
  },
  { made: "recording {id} not found", said: { en: "This recording is no longer there.", zh: "此录制已不存在。" } },
];

export function recordingProblemText(text: string, locale: Locale): string {
  return sayMade(text, locale, RECORDING_PROBLEMS);
}
