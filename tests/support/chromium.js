// Debian's headless Chromium for the browser tests, driven by
// puppeteer-core (found through NODE_PATH): never a downloaded browser, a
// fresh profile each time, no sandbox only when running as root.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

// Starts the browser; close() ends it and removes its profile.
async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-chromium-'));
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--autoplay-policy=no-user-gesture-required',
    `--user-data-dir=${profile}`,
  ];
  if (process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({executablePath: '/usr/bin/chromium', headless: false, args});
  return {
    browser,
    close: async () => {
      await browser.close();
      fs.rmSync(profile, {recursive: true, force: true});
    },
  };
}

module.exports = {launch};
