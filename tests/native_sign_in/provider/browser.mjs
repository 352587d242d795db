// The browser's part in the native sign-in tests: opens the authorization
// URL the app handed to the system browser, goes through the provider's
// account, login and consent pages like a user, and follows the final
// redirect to the app's loopback callback.
//
//   NODE_EXTRA_CA_CERTS=cert.pem node browser.mjs <url> [--deny] [--state TEXT] [--no-callback]
//
// --deny declines consent; --state replaces the state of the callback;
// --no-callback stops before reaching the app. Prints one JSON line:
// {"reached": "callback"|"stopped", "status": <callback HTTP status>, "title": <page title>}.
// The authorization code is never printed.
import { parseArgs } from 'node:util';

const { values: options, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    deny: { type: 'boolean', default: false },
    state: { type: 'string' },
    'no-callback': { type: 'boolean', default: false },
  },
});

const cookies = new Map();

function remember(response) {
  for (const line of response.headers.getSetCookie()) {
    const [pair] = line.split(';');
    const eq = pair.indexOf('=');
    cookies.set(pair.slice(0, eq).trim(), pair.slice(eq + 1).trim());
  }
}

function cookieHeader() {
  return [...cookies].map(([name, value]) => `${name}=${value}`).join('; ');
}

async function request(url, init = {}) {
  const response = await fetch(url, {
    ...init,
    redirect: 'manual',
    headers: { ...(init.headers || {}), cookie: cookieHeader() },
  });
  remember(response);
  return response;
}

function isCallback(url) {
  return url.protocol === 'http:' && (url.hostname === 'localhost' || url.hostname === '127.0.0.1');
}

async function reachCallback(url) {
  if (options.state !== undefined) url.searchParams.set('state', options.state);
  // The app listens on 127.0.0.1 only; a browser that tries ::1 for
  // "localhost" first falls back to it, so go there directly.
  url.hostname = '127.0.0.1';
  const response = await fetch(url, { redirect: 'manual' });
  const html = await response.text();
  const title = (html.match(/<title>([^<]*)<\/title>/) || [])[1] || '';
  return { reached: 'callback', status: response.status, title };
}

function formOf(html, base) {
  const action = (html.match(/<form[^>]*action="([^"]+)"/) || [])[1];
  const title = (html.match(/<title>([^<]*)<\/title>/) || [])[1];
  if (!action) throw new Error(`no form on page ${title}: ${html.slice(0, 300)}`);
  const body = new URLSearchParams();
  if (title === 'select_account') body.set('account', 'user-1');
  else if (title === 'login') {
    body.set('login', 'user-1');
    body.set('password', 'secret');
  } else if (title === 'consent') body.set('allow', options.deny ? 'no' : 'yes');
  else throw new Error(`unexpected page ${title}`);
  return { url: new URL(action, base), body };
}

async function run(start) {
  let url = new URL(start);
  let init = {};
  for (let step = 0; step < 30; step += 1) {
    if (isCallback(url)) {
      if (options['no-callback']) return { reached: 'stopped', status: 0, title: '' };
      return reachCallback(url);
    }
    const response = await request(url, init);
    init = {};
    if (response.status >= 300 && response.status < 400) {
      url = new URL(response.headers.get('location'), url);
      await response.arrayBuffer();
      continue;
    }
    const html = await response.text();
    if (response.status !== 200) throw new Error(`provider answered ${response.status}: ${html.slice(0, 300)}`);
    const form = formOf(html, url);
    url = form.url;
    init = {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: form.body.toString(),
    };
  }
  throw new Error('too many steps');
}

try {
  process.stdout.write(`${JSON.stringify(await run(positionals[0]))}\n`);
} catch (error) {
  process.stderr.write(`browser: ${error.stack || error}${error.cause ? `\ncause: ${error.cause.stack || error.cause}` : ""}\n`);
  process.exit(1);
}
