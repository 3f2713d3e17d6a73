import { describe, expect, it } from "vitest";
import { deviceLabel, readHostNotice } from "../../src/features/host/model";
import { programText } from "../../src/i18n/program";

describe("what the host loop tells the person here", () => {
  it.each([
    [
      "a session not recorded",
      { kind: "notRecorded", deviceId: "123456789", deviceName: "Laptop", why: "another program holds the access log" },
      { kind: "notRecorded", deviceId: "123456789", deviceName: "Laptop", why: "another program holds the access log" },
    ],
    [
      "one without a name",
      { kind: "notRecorded", deviceId: "123456789", why: "No space left on device" },
      { kind: "notRecorded", deviceId: "123456789", deviceName: "", why: "No space left on device" },
    ],
    ["requests refused as busy", { kind: "refusingBusy", answering: 48 }, { kind: "refusingBusy", answering: 48 }],
    ["a count that is none", { kind: "refusingBusy", answering: -1 }, null],
    ["no reason given", { kind: "notRecorded", deviceId: "123456789" }, null],
    ["a kind it does not know", { kind: "somethingElse" }, null],
    ["not an object", "notRecorded", null],
  ])("%s", (_, payload, expected) => {
    expect(readHostNotice(payload)).toEqual(expected);
  });

  it("names a device by its name, else by its ID in groups", () => {
    expect(deviceLabel({ deviceId: "123456789", deviceName: " Laptop " })).toBe("Laptop");
    expect(deviceLabel({ deviceId: "123456789", deviceName: "  " })).toBe("123 456 789");
  });

  it("says why in the page's language", () => {
    expect(programText("another program holds the access log", "zh")).toBe("另一个程序正占用访问日志");
    expect(programText("its entry was not written in time", "zh")).toBe("其记录未能及时写入");
  });
});
