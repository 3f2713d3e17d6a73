// The help desk in Debian's chromium against three real programs: a
// customer's computer and two technicians' desks, whose support calls go to
// the loopback help-desk stand-in. Each program keeps its own bearer (the
// technician's organisation token, the customer's session); the pages never
// see one.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  BUSY_MS,
  acctServiceBuilt,
  ARTIFACTS,
  assertNothingLeaked,
  invoke,
  openPage,
  startAcctService,
  startBrowser,
  startTarget,
  watchedPage,
} from "./harness.mjs";

const ALEX_TOKEN = "tfm_support/alex";
const SAM_TOKEN = "tfm_support/sam";
const WAIT = { timeout: BUSY_MS };

const real = !!process.env.TR_APP_BIN;

async function call(target, cmd, args) {
  const r = await invoke(target, cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${r.error}`);
  return r.value ?? null;
}

const shot = (page, name) => page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage: true });

describe(
  "the help desk between a customer and two technicians",
  { timeout: 300_000, skip: !real || !acctServiceBuilt() ? "needs TR_APP_BIN and the help-desk stand-in" : false },
  () => {
    /** @type {any} */ let service;
    /** @type {any} */ let browser;
    /** @type {Record<string, any>} */ const computers = {};
    /** @type {Record<string, any>} */ const pages = {};

    before(async () => {
      service = await startAcctService(["--fleet-token", ALEX_TOKEN, "--technician-token", SAM_TOKEN]);
      browser = await startBrowser();
      for (const who of ["customer", "alex", "sam"]) computers[who] = await startTarget({ env: { TR_RDV_URL: service.base } });
      await call(computers.alex, "fleet_set_token", { token: ALEX_TOKEN });
      await call(computers.sam, "fleet_set_token", { token: SAM_TOKEN });
      for (const [who, screen] of [
        ["customer", "support.join"],
        ["alex", "support"],
        ["sam", "support"],
      ]) {
        const w = await watchedPage(browser.context);
        // Tall enough that a screenshot shows the whole desk.
        if (who !== "customer") await w.page.setViewportSize({ width: 1180, height: 1250 });
        await w.page.goto(computers[who].url(`?window=main&screen=${screen}`));
        pages[who] = w;
      }
    });
    after(async () => {
      await browser?.close();
      for (const c of Object.values(computers)) await c.close();
      await service?.close();
    });

    const customer = () => pages.customer.page;
    const desk = (who) => pages[who].page;
    const session = () => customer().getByTestId("support-session");
    const form = () => customer().getByTestId("support-join");
    const request = (who) => desk(who).getByTestId("support-request");
    const timeline = (who) => request(who).getByTestId("support-events");

    async function ask(codeOrLink, problem) {
      await form().getByLabel("Invite code or link").fill(codeOrLink);
      await form().getByLabel("Your name").fill("Dana");
      await form().getByLabel("What do you need help with?").fill(problem);
      await form().getByRole("button", { name: "Ask for help" }).click();
    }

    async function open(who, scope, customerName = "Dana") {
      await desk(who).getByRole("radio", { name: scope }).click();
      // Only the newest of Dana's requests is open at a time.
      await desk(who).getByTestId("support-queue").getByRole("button", { name: customerName }).first().click(WAIT);
    }

    it("takes a request from the customer to a technician, through a transfer, to its end and its rating", async () => {
      await desk("alex").getByTestId("support-desk").getByText("Technician: Alex Rivera").waitFor(WAIT);
      await desk("alex").getByText("Customers can also ask you for help with your link: alex-rivera").waitFor();
      await desk("sam").getByTestId("support-desk").getByText("Technician: Sam Okafor").waitFor(WAIT);

      await ask("https://help.example/nobody-here", "The printer says offline");
      await customer().getByText("That invite code or link is not valid. Ask the technician for a new one.").waitFor(WAIT);
      await shot(customer(), "support-join-form");
      await ask("https://help.example/alex-rivera", "The printer says offline");
      await session().getByText("Waiting for Alex Rivera…").waitFor(WAIT);
      await shot(customer(), "support-join-waiting");

      // The queue picks the request up on its own.
      await open("alex", "Open");
      await timeline("alex").getByText("Dana asked for help: The printer says offline").waitFor(WAIT);
      await request("alex").getByRole("button", { name: "Claim" }).click();
      await session().getByText("Alex Rivera wants to connect to this computer.").waitFor(WAIT);
      await shot(customer(), "support-join-offer");
      await session().getByRole("button", { name: "Accept" }).click();
      await session().getByText("Alex Rivera is helping you.").waitFor(WAIT);
      // The timeline follows the customer's answer while the desk stays open.
      await timeline("alex").getByText("Dana accepted the session").waitFor(WAIT);

      await request("alex").getByLabel("Why administrator rights are needed").fill("Install the printer driver");
      await request("alex").getByRole("button", { name: "Ask for administrator rights" }).click();
      await request("alex")
        .getByText("Administrator rights asked for (Install the printer driver); waiting for the customer.")
        .waitFor(WAIT);
      const elevation = session().getByTestId("support-elevation-ask");
      await elevation.getByText("Alex Rivera asks for administrator rights: Install the printer driver").waitFor(WAIT);
      await shot(customer(), "support-join-elevation");
      await elevation.getByRole("button", { name: "Allow" }).click();
      await session().getByText("You gave Alex Rivera administrator rights.").waitFor(WAIT);
      await request("alex").getByText("The customer granted administrator rights.").waitFor(WAIT);

      await request("alex").getByLabel("Note").fill("Old driver removed");
      await request("alex").getByRole("button", { name: "Add note" }).click();
      await request("alex").getByTestId("support-notes").getByText("Alex Rivera: Old driver removed").waitFor(WAIT);
      await shot(desk("alex"), "support-desk-in-session");
      await request("alex").getByLabel("Transfer to").selectOption({ label: "Sam Okafor" });
      await request("alex").getByRole("button", { name: "Transfer" }).click();
      await request("alex").getByText("Handled by Sam Okafor").waitFor(WAIT);
      await timeline("alex").getByText("Alex Rivera transferred the request to Sam Okafor").waitFor(WAIT);
      // No longer Alex's: the desk offers nothing but notes, and the service refuses him.
      assert.equal(await request("alex").getByRole("button", { name: "End request" }).count(), 0);
      const id = (await call(computers.alex, "support_http", { method: "GET", path: "/v1/support/queue?scope=all&limit=200" })).requests[0]
        .id;
      const refused = await invoke(computers.alex, "support_http", { method: "POST", path: `/v1/support/requests/${id}/end`, body: {} });
      assert.equal(refused.ok, false);
      assert.match(refused.error, /^403 /);
      await session().getByText("Sam Okafor is helping you.").waitFor(WAIT);

      await open("sam", "Mine");
      await request("sam").getByTestId("support-notes").getByText("Alex Rivera: Old driver removed").waitFor(WAIT);
      await request("sam").getByLabel("Summary").fill("Reinstalled the printer driver; test page printed.");
      await request("sam").getByRole("button", { name: "Save summary" }).click();
      await request("sam").getByText("Summary: Reinstalled the printer driver; test page printed.").waitFor(WAIT);
      await request("sam").getByRole("button", { name: "End request" }).click();
      await request("sam").getByRole("heading", { name: "Dana · Ended" }).waitFor(WAIT);

      await session().getByText("The help session has ended.").waitFor(WAIT);
      await session().getByText("What the technician did: Reinstalled the printer driver; test page printed.").waitFor();
      await shot(customer(), "support-join-ended");
      await session().getByRole("button", { name: "5 of 5" }).click();
      await session().getByTestId("support-thanks").getByText("Thank you for rating this session 5 of 5.").waitFor(WAIT);
      await shot(customer(), "support-join-rated");
      await request("sam").getByTestId("support-rating").filter({ hasText: "Rated 5 of 5" }).waitFor(WAIT);
      await timeline("sam").getByText("Dana rated the session 5 of 5").waitFor(WAIT);
      await desk("sam").getByTestId("support-stats").filter({ hasText: "Average rating 5.0 of 5 (1 rated)" }).waitFor(WAIT);
      await desk("sam").getByTestId("support-stats").filter({ hasText: "0 waiting · 0 in progress · 1 ended · 0 cancelled" }).waitFor(WAIT);
      await shot(desk("sam"), "support-desk-ended");
    });

    it("releases a request to the queue, takes a refusal of administrator rights, and cancels", async () => {
      await session().getByRole("button", { name: "Ask for help again" }).click();
      await desk("alex").getByRole("button", { name: "New invite" }).click();
      const invite = await desk("alex").getByTestId("support-invite").innerText();
      const code = /(\d{6})$/.exec(invite)?.[1];
      assert.ok(code, invite);
      await desk("alex").getByTestId("support-invites").filter({ hasText: code }).waitFor(WAIT);
      await ask(code, "The screen flickers");
      await session().getByText("Waiting for a technician…").waitFor(WAIT);
      // A redeemed invite is used up.
      await desk("alex").getByTestId("support-invites").waitFor({ state: "detached", timeout: BUSY_MS });

      await open("alex", "Open");
      await request("alex").getByText("Problem: The screen flickers").waitFor(WAIT);
      await request("alex").getByRole("button", { name: "Claim" }).click();
      await session().getByText("Alex Rivera wants to connect to this computer.").waitFor(WAIT);
      await request("alex").getByRole("button", { name: "Release" }).click();
      await timeline("alex").getByText("Alex Rivera put the request back in the queue").waitFor(WAIT);
      await session().getByText("Waiting for a technician…").waitFor(WAIT);

      await open("sam", "Open");
      await request("sam").getByRole("button", { name: "Claim" }).click();
      await session().getByText("Sam Okafor wants to connect to this computer.").waitFor(WAIT);
      await session().getByRole("button", { name: "Accept" }).click();
      await request("sam").getByRole("heading", { name: "Dana · In session" }).waitFor(WAIT);
      await request("sam").getByLabel("Why administrator rights are needed").fill("Update the graphics driver");
      await request("sam").getByRole("button", { name: "Ask for administrator rights" }).click();
      await session().getByTestId("support-elevation-ask").getByRole("button", { name: "Refuse" }).click(WAIT);
      await session().getByText("You refused administrator rights.").waitFor(WAIT);
      await request("sam").getByText("The customer refused administrator rights.").waitFor(WAIT);
      await timeline("sam").getByText("Dana refused administrator rights").waitFor(WAIT);
      await shot(desk("sam"), "support-desk-refused");

      await request("sam").getByRole("button", { name: "Cancel request" }).click();
      await session().getByText("The request was closed without a session.").waitFor(WAIT);
      assert.equal(await session().getByRole("button", { name: "5 of 5" }).count(), 0, "a cancelled request is not rated");
      await shot(customer(), "support-join-cancelled");

      // The customer may withdraw a request nobody has taken yet.
      await session().getByRole("button", { name: "Ask for help again" }).click();
      await ask("sam-okafor", "Never mind");
      await session().getByText("Waiting for Sam Okafor…").waitFor(WAIT);
      await session().getByRole("button", { name: "Withdraw my request" }).click();
      await session().getByText("The request was closed without a session.").waitFor(WAIT);
      await desk("alex")
        .getByTestId("support-stats")
        .filter({ hasText: "0 waiting · 0 in progress · 1 ended · 2 cancelled" })
        .waitFor(WAIT);
      await shot(desk("alex"), "support-desk-all");
    });

    it("keeps every bearer in the programs: none in a page, its storage or a command's answer", async () => {
      const answers = [];
      for (const who of ["alex", "sam"]) {
        const { requests } = await call(computers[who], "support_http", { method: "GET", path: "/v1/support/queue?scope=all&limit=200" });
        answers.push(requests, await call(computers[who], "fleet_connection", {}));
        for (const r of requests) {
          answers.push(await call(computers[who], "support_http", { method: "GET", path: `/v1/support/requests/${r.id}/events?after=0` }));
        }
      }
      // Asking again hands this computer a new session; its answer carries only the request.
      const asked = await call(computers.customer, "support_http", {
        method: "POST",
        path: "/v1/support/ask/alex-rivera",
        body: { name: "Dana", problem: "one more" },
      });
      assert.equal(asked.token, undefined);
      answers.push(asked, await call(computers.customer, "support_http", { method: "GET", path: "/v1/support/session" }));
      // Nor in a page, its storage, or any answer or event a page received.
      await assertNothingLeaked(Object.values(pages), [ALEX_TOKEN, SAM_TOKEN, /sct_[0-9a-f]/], JSON.stringify(answers));
      for (const w of Object.values(pages)) {
        assert.deepEqual(await w.cspViolations(), [], "CSP violations");
        assert.deepEqual(w.problems, [], "console errors");
      }
    });

    it("a desk without a token says where it goes: the Fleet page's token field, or the file in the data folder this program uses", async () => {
      // A data folder elsewhere than ~/.local/share, as XDG_DATA_HOME may put it.
      const elsewhere = await mkdtemp(join(tmpdir(), "tr-fe-data-elsewhere-"));
      const newcomer = await startTarget({ env: { TR_RDV_URL: service.base, XDG_DATA_HOME: elsewhere } });
      try {
        const w = await openPage(browser, newcomer, "?window=main&screen=support");
        const page = w.page;
        const out = page.getByTestId("support-signed-out");
        await out
          .getByText(
            "The help desk is for your organisation's technicians. To connect this desk, enter the fleet member token your organisation gave you on the Fleet page; the program keeps it.",
          )
          .waitFor(WAIT);
        const file = join(elsewhere, "tovak-remote", "fleet_token");
        await out.getByText(`You can also save it as the file ${file}, then open this page again.`).waitFor();
        assert.equal(await page.getByText("~/.local/share", { exact: false }).count(), 0);
        await shot(page, "support-signed-out");
        // The Fleet page's field takes the token, and the desk connects with it.
        await out.getByRole("button", { name: "Open the Fleet page" }).click();
        await page.getByLabel("Fleet member token").fill(ALEX_TOKEN);
        await page.getByTestId("fleet-connect").getByRole("button", { name: "Connect" }).click();
        await page.getByTestId("fleet-connect").waitFor({ state: "detached", timeout: BUSY_MS });
        await page.locator('.nav-item[data-route="support"]').click();
        await page.getByTestId("support-desk").getByText("Technician: Alex Rivera").waitFor(WAIT);
        assert.deepEqual(w.problems, [], "console errors");
        await page.close();
      } finally {
        await newcomer.close();
        await rm(elsewhere, { recursive: true, force: true });
      }
    });
  },
);
