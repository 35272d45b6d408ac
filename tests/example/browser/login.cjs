// Headless Chromium logs in to the three pages of a running sample server
// with its own HTTP Digest support, each page as its own user in a browser
// profile of its own, and loads each page three times. With
// MEDSERVER_ONE_PROFILE=1 one profile does it all, as one administrator's
// browser does, with the user and password of the first line (who must be
// the user of every page): each page in turn, loaded three times.
//
//   node login.cjs BASE_URL
//
// Reads the users and passwords from MEDSERVER_LOGINS ("path user password"
// lines) and the browser from CHROMIUM (default: chromium on PATH). Prints
// one line per page load; status 0 when every load showed the page, 1 when
// one did not, 77 when Chromium cannot be started here.
'use strict';

const { chromium } = require('playwright-core');
const { execFileSync } = require('child_process');

function browserPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

async function main() {
  const base = process.argv[2];
  const logins = (process.env.MEDSERVER_LOGINS || '')
    .split('\n')
    .filter((line) => line.trim() !== '')
    .map((line) => {
      const [path, username, ...rest] = line.split(' ');
      return { path, username, password: rest.join(' ') };
    });
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: browserPath(),
      headless: true,
      // Playwright passes --no-sandbox itself; these keep Chromium from
      // reaching out to the network at start.
      args: [
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });
  } catch (e) {
    console.log('SKIP: Chromium cannot be started here: ' + String(e.message).split('\n')[0]);
    return 77;
  }
  let failures = 0;
  const oneProfile = process.env.MEDSERVER_ONE_PROFILE === '1';
  const shared = oneProfile
    ? await browser.newContext({
        httpCredentials: { username: logins[0].username, password: logins[0].password },
      })
    : null;
  try {
    for (const login of logins) {
      const context =
        shared ||
        (await browser.newContext({
          httpCredentials: { username: login.username, password: login.password },
        }));
      const page = await context.newPage();
      const statuses = [];
      page.on('response', (response) => {
        if (response.url().startsWith(base)) statuses.push(response.status());
      });
      for (let load = 1; load <= 3; ++load) {
        const response =
          load === 1 ? await page.goto(base + login.path) : await page.reload();
        const heading = await page.textContent('h1').catch(() => '');
        const ok = response && response.status() === 200 && /Orvex Server/.test(heading);
        console.log(
          `${ok ? 'ok' : 'FAILED'}: ${login.path} as ${login.username}, load ${load}: ` +
            `${response ? response.status() : 'no answer'}, "${heading}"`,
        );
        if (!ok) ++failures;
      }
      console.log(`  answers seen for ${login.path}: ${statuses.join(' ')}`);
      if (shared) await page.close();
      else await context.close();
    }
  } finally {
    await browser.close();
  }
  return failures === 0 ? 0 : 1;
}

main().then(
  (status) => process.exit(status),
  (e) => {
    console.log('FAILED: ' + e.message);
    process.exit(1);
  },
);
