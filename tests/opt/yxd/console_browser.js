// Drives Debian's chromium (headless, through playwright-core) against a
// live console: login, terminal, log tab, settings, escaping, and a foreign
// page that tries to run a command. Prints "ok", or the first failure.
//   node console_browser.js CONSOLE_URL USER PASS FOREIGN_URL SCREENSHOT PROFILE_DIR
"use strict";
const { chromium } = require("playwright-core");

let step = "start";
const [consoleUrl, user, pass, foreignUrl, shot, profile] = process.argv.slice(2);

function check(cond, what) {
  if (!cond) throw new Error(what);
}

async function run(page, line) {
  await page.fill("#cmd", line);
  await page.press("#cmd", "Enter");
}

async function main() {
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
    httpCredentials: { username: user, password: pass },
  });
  try {
    const page = ctx.pages()[0] || (await ctx.newPage());
    page.setDefaultTimeout(15000);
    await page.goto(consoleUrl);
    check((await page.title()) === "YXD Web Debug Tool", "title: " + (await page.title()));

    step = "echo";
    await run(page, "echo hi");
    await page.waitForFunction(() =>
      [...document.querySelectorAll("#term div")].some(d => d.textContent === "hi"));

    // Markup in a command's output shows as text and runs nothing.
    step = "markup output";
    const img = "<img src=x onerror=window.__x=1>";
    await run(page, "echo " + img);
    await page.waitForFunction(t =>
      [...document.querySelectorAll("#term div")].some(d => d.textContent === t), img);
    // The same markup as a log line: the console logs each command.
    step = "log tab";
    await run(page, "call tlog");
    await page.waitForTimeout(300);
    await page.click("#tab-log");
    await page.waitForSelector("#logview .lv-warning");
    await page.waitForSelector("#logview .lv-error");
    await page.waitForFunction(t =>
      [...document.querySelectorAll("#logview div")].some(d => d.textContent.includes(t)), img);
    check(await page.evaluate(() => window.__x === undefined), "markup ran");
    check(await page.evaluate(() => document.querySelector("#logview img") === null), "img element");

    // Settings: an edit lands in the shell's variables; an unknown name
    // shows the server's message.
    step = "settings";
    await page.click("#tab-cfg");
    const level = 'input[data-name="log.level"]';
    await page.waitForSelector(level);
    await page.fill(level, "warn");
    await page.dispatchEvent(level, "change");
    await page.waitForTimeout(500);
    await page.evaluate(() => {
      const inp = document.querySelector('input[data-name="log.level"]');
      inp.dataset.name = "no.such.name";
      inp.dispatchEvent(new Event("change"));
    });
    step = "unknown name";
    await page.waitForFunction(() => document.getElementById("cfgmsg").textContent.length > 0);
    const msg = await page.textContent("#cfgmsg");
    check(msg.includes("no.such.name"), "message: " + msg);
    await page.click("#tab-term");
    step = "show dvar";
    await run(page, "show dvar");
    await page.waitForFunction(() =>
      [...document.querySelectorAll("#term div")].some(d => d.textContent.includes("log.level=warn")));
    await page.screenshot({ path: shot, fullPage: true });

    // A page of another origin submits a form and navigates to /cmd.
    const foreign = await ctx.newPage();
    await foreign.goto(foreignUrl);
    await foreign.waitForTimeout(2000);
    console.log("ok");
  } finally {
    await ctx.close();
  }
}

main().catch(e => {
  console.log("fail at " + step + ": " + e.message);
  process.exit(1);
});
