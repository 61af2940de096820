// Drives headless Chromium through vemod's status page.
// usage: node status_page.mjs BASE_URL CHROMIUM SCREENSHOT EXPECTED_JSON
// EXPECTED_JSON: {"names": [sorted names], "running": NAME, "crashing": NAME, "hostile": NAME}
// Exits 0 when every check holds; prints the first that does not and exits 1.
import puppeteer from "puppeteer-core";

const [base, chromium, screenshot, expectedJson] = process.argv.slice(2);
const expected = JSON.parse(expectedJson);
const origin = new URL(base).origin;

function check(cond, what) {
  if (!cond) throw new Error(what);
}

// The colours of the page's style sheet, as getComputedStyle tells them.
const GREEN = "rgb(214, 245, 214)";
const RED = "rgb(255, 214, 214)";

const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions"],
});
let failed = null;
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1200, height: 700 });
  const problems = [];
  const foreign = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error" && !/favicon/.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  page.on("request", (r) => {
    if (!r.url().startsWith(origin)) foreign.push(r.url());
  });

  await page.goto(base + "/", { waitUntil: "load" });
  const rowNames = () =>
    page.$$eval("#rows tr", (rows) => rows.map((r) => r.getAttribute("data-name")));
  check(JSON.stringify(await rowNames()) === JSON.stringify(expected.names),
        `rows ${JSON.stringify(await rowNames())}, not ${JSON.stringify(expected.names)}`);

  // The hostile name is text: no element of it, and its handler never ran.
  check((await page.$$("img")).length === 0, "a service's name made an element");
  check(!(await page.evaluate(() => window.pwned)), "a service's name ran script");
  const shown = await page.$$eval("#rows tr td:first-child a", (as) => as.map((a) => a.textContent));
  check(shown.includes(expected.hostile), `the name ${expected.hostile} is not shown as text`);

  const cell = (name, col) =>
    page.evaluate((n, c) => {
      for (const r of document.querySelectorAll("#rows tr"))
        if (r.getAttribute("data-name") === n) {
          const td = r.children[c];
          return { text: td.textContent, bg: getComputedStyle(td).backgroundColor };
        }
      return null;
    }, name, col);
  const STATUS = 2, RESTARTS = 6;
  const web = await cell(expected.running, STATUS);
  check(web && web.bg === GREEN && /running/.test(web.text),
        `${expected.running}: ${JSON.stringify(web)}, not green and running`);
  // The crashing service is red whenever it waits for its restart.
  await page.waitForFunction(
    (n, red) => {
      for (const r of document.querySelectorAll("#rows tr"))
        if (r.getAttribute("data-name") === n)
          return getComputedStyle(r.children[2]).backgroundColor === red;
      return false;
    }, { timeout: 20000 }, expected.crashing, RED);

  // A restart shows without a reload: the page's own script replaces the rows.
  await page.evaluate(() => { window.notReloaded = true; });
  const before = Number((await cell(expected.crashing, RESTARTS)).text);
  await page.waitForFunction(
    (n, b) => {
      for (const r of document.querySelectorAll("#rows tr"))
        if (r.getAttribute("data-name") === n) return Number(r.children[6].textContent) > b;
      return false;
    }, { timeout: 20000 }, expected.crashing, before);
  check(await page.evaluate(() => window.notReloaded === true), "the page was reloaded");
  await page.screenshot({ path: screenshot, fullPage: true });

  // A service's link leads to its page, with its dependencies as links.
  await Promise.all([
    page.waitForNavigation({ waitUntil: "load" }),
    page.evaluate((n) => {
      for (const a of document.querySelectorAll("#rows a"))
        if (a.textContent === n) a.click();
    }, expected.running),
  ]);
  check((await page.$eval("h1", (h) => h.textContent)) === expected.running, "not the service's page");
  const deps = await page.$$eval("#dependencies a", (as) => as.map((a) => a.textContent));
  check(deps.includes(expected.crashing), `dependency links ${JSON.stringify(deps)}`);
  const body = await page.$eval("body", (b) => b.textContent);
  check(body.includes("Secret") && !body.includes(expected.secretValue),
        "the parameter is not named, or its value is shown");
  check((await page.$$("svg#plot")).length === 1, "no plot");

  // The crashing service's plot has its failures and restarts of the last hour.
  await Promise.all([
    page.waitForNavigation({ waitUntil: "load" }),
    page.evaluate((n) => {
      for (const a of document.querySelectorAll("#dependencies a"))
        if (a.textContent === n) a.click();
    }, expected.crashing),
  ]);
  check((await page.$$("svg#plot rect.failure")).length > 0, "no failures plotted");
  check((await page.$$("svg#plot rect.restart")).length > 0, "no restarts plotted");
  await page.screenshot({ path: screenshot.replace(/\.png$/, "-service.png"), fullPage: true });

  check(foreign.length === 0, `requests outside the page: ${foreign.join(", ")}`);
  check(problems.length === 0, problems.join("; "));
} catch (e) {
  failed = e;
} finally {
  await browser.close();
}
if (failed) {
  console.error(`status page: ${failed.message}`);
  process.exit(1);
}
console.log("status page: every check holds");
