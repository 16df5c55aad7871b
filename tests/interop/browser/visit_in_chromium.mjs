// A user's browser visits a web page: headless Chromium opens the URL and follows wherever the
// page sends it, until it lands on a page whose URL starts with the expected prefix. Writes what
// it saw as JSON on standard output: the URL it landed on, the HTTP status of that page and its
// text, or the error.
//
//   node visit_in_chromium.mjs <page URL> <URL prefix to wait for>
//
// Bounded: a page that never gets there ends the run with an error after 30 s.
import { chromium } from "playwright-core";

const kStepTimeoutMs = 20_000;
const [opened, prefix] = process.argv.slice(2);
const report = { opened };
const deadline = setTimeout(() => {
  report.error = "no landing within 30 s";
  console.log(JSON.stringify(report));
  process.exit(1);
}, 30_000);

let browser;
try {
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    timeout: kStepTimeoutMs,
  });
  const page = await (await browser.newContext()).newPage();
  page.setDefaultTimeout(kStepTimeoutMs);
  const landing = page.waitForResponse((response) => response.url().startsWith(prefix));
  await page.goto(opened);
  const response = await landing;
  await page.waitForLoadState("load");
  report.landed = response.url();
  report.status = response.status();
  report.text = (await page.locator("body").innerText().catch(() => "")).replace(/\s+/g, " ").trim();
} catch (error) {
  report.error = String(error?.message ?? error);
} finally {
  await browser?.close().catch(() => {});
  clearTimeout(deadline);
}
console.log(JSON.stringify(report));
process.exit(report.error ? 1 : 0);
