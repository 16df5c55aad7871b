// The user at a browser login: `profile get` opens the receiver's hand-off URL with this
// program ($BROWSER, through login_in_chromium.sh). Headless Chromium opens the URL, the login
// front shows its form, the user's name and password go in, and the browser follows the
// redirects through the receiver's hand-off to the client service, which answers with its
// connect page. A screenshot of that page is saved and its path printed.
//
//   node login_in_chromium.mjs <hand-off URL>
//
// Environment:
//   LOGIN_USER, LOGIN_PASSWORD   what the user types into the form
//   LOGIN_SCREENSHOT             where the connect page's screenshot goes
//   LOGIN_REPORT                 a JSON file written last, after the browser has closed, so
//                                that whoever waits for it knows Chromium is gone: the URL
//                                opened, the login page's URL, the page landed on, its title
//                                and text, the cookies the browser holds, or the error
//
// Exits 0 once the connect page was reached, 1 otherwise; the whole run is bounded, so a
// browser that hangs never keeps `profile get` (or the test) waiting.
import { writeFileSync } from "node:fs";
import { chromium } from "playwright-core";

const kRunDeadlineMs = 60_000;
const kStepTimeoutMs = 20_000;

const [opened] = process.argv.slice(2);
const { LOGIN_USER: user, LOGIN_PASSWORD: password, LOGIN_SCREENSHOT: screenshot, LOGIN_REPORT: reportPath } = process.env;
const report = { opened };

function finish(status) {
  if (reportPath) writeFileSync(reportPath, JSON.stringify(report) + "\n");
  process.exit(status);
}

const deadline = setTimeout(() => {
  report.error = `no connect page within ${kRunDeadlineMs} ms`;
  // Playwright's exit handler takes the browser down with this process.
  finish(1);
}, kRunDeadlineMs);

let status = 1;
let browser;
try {
  if (!opened || !user || !password || !screenshot) throw new Error("usage: LOGIN_USER=... LOGIN_PASSWORD=... LOGIN_SCREENSHOT=... node login_in_chromium.mjs URL");
  // The receiver sends the browser back to the client service on this port of 127.0.0.1.
  const catchPort = new URL(opened).searchParams.get("catchport");

  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    timeout: kStepTimeoutMs,
  });
  // The front's certificate comes from the test's own authority, which this browser profile
  // does not know; the client service, which checks it, is what is under test.
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  context.setDefaultTimeout(kStepTimeoutMs);
  const page = await context.newPage();

  // Without a session the front sends the browser to its login form.
  await page.goto(opened);
  report.loginPage = page.url();
  await page.fill('input[name="username"]', user);
  await page.fill('input[name="password"]', password);

  const isConnectPage = (url) => url.origin === `http://127.0.0.1:${catchPort}` && url.pathname === "/static/connect.html";
  await Promise.all([page.waitForURL(isConnectPage, { waitUntil: "load" }), page.click('button[type="submit"]')]);
  report.landed = page.url();
  // The page closes its own window two seconds after it loads: take the picture first.
  await page.screenshot({ path: screenshot });
  report.screenshot = screenshot;
  report.title = await page.title().catch(() => "");
  report.text = (await page.locator("body").innerText().catch(() => "")).replace(/\s+/g, " ").trim();
  report.cookies = (await context.cookies()).map(({ name, value, domain, secure, httpOnly }) => ({ name, value, domain, secure, httpOnly }));
  console.log(`connect page: ${screenshot}`);
  status = 0;
} catch (error) {
  report.error = String(error?.message ?? error);
  console.error(report.error);
} finally {
  await browser?.close().catch(() => {});
  clearTimeout(deadline);
}
finish(status);
