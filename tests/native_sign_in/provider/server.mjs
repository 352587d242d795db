// An OpenID Connect provider for the native sign-in tests, shaped like the
// identity platform the app talks to: HTTPS on 127.0.0.1, the tenant as the
// first path segment, the v2.0 endpoints under it, a public native client
// whose registered redirect is http://localhost (any port), refresh tokens
// for offline_access, select_account as a requestable prompt and the claims
// request parameter.
//
//   node server.mjs --cert cert.pem --key key.pem --tenant TENANT --client CLIENT_ID
//
// Prints "READY <port>" once listening. Test-only control: GET
// /<tenant>/test/revoke-all forgets every grant, so every refresh token
// issued so far is refused with invalid_grant.
import { readFileSync } from 'node:fs';
import https from 'node:https';
import { parseArgs } from 'node:util';

import Provider, { interactionPolicy } from 'oidc-provider';

// Standard output carries only the READY line (the test may stop reading
// it); everything the provider logs goes to standard error.
console.log = console.error;
console.info = console.error;

const { values: args } = parseArgs({
  options: {
    cert: { type: 'string' },
    key: { type: 'string' },
    tenant: { type: 'string', default: 'test-tenant' },
    client: { type: 'string', default: 'rilo-desktop-test' },
    port: { type: 'string', default: '0' },
  },
});

const prefix = `/${args.tenant}`;
const server = https.createServer({ cert: readFileSync(args.cert), key: readFileSync(args.key) });
await new Promise((resolve) => server.listen(Number(args.port), '127.0.0.1', resolve));
const { port } = server.address();
const issuer = `https://localhost:${port}${prefix}`;

const { Prompt, base } = interactionPolicy;
const policy = base();
policy.add(new Prompt({ name: 'select_account', requestable: true }), 0);

const provider = new Provider(issuer, {
  clients: [
    {
      client_id: args.client,
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      redirect_uris: ['http://localhost'],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
    },
  ],
  scopes: ['openid', 'profile', 'offline_access', 'api.rilo.read'],
  claims: { openid: ['sub'], profile: ['name'] },
  features: {
    devInteractions: { enabled: false },
    claimsParameter: { enabled: true },
  },
  routes: {
    authorization: '/oauth2/v2.0/authorize',
    token: '/oauth2/v2.0/token',
  },
  interactions: {
    policy,
    url: (_ctx, interaction) => `${prefix}/interaction/${interaction.uid}`,
  },
  pkce: { required: () => true },
  cookies: { keys: ['rilo-test-provider-cookie-key'] },
  ttl: { AccessToken: 3600, IdToken: 3600, RefreshToken: 86400 },
  async findAccount(_ctx, sub) {
    return { accountId: sub, async claims() { return { sub, name: 'Test User' }; } };
  },
});

const grants = new Set();

function page(res, title, body) {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(`<!doctype html><title>${title}</title><h1>${title}</h1>${body}`);
}

async function readForm(req) {
  let text = '';
  for await (const chunk of req) text += chunk;
  return new URLSearchParams(text);
}

// The provider's own pages for the three prompts; the scripted browser
// submits the forms.
async function interaction(req, res, uid, action) {
  const details = await provider.interactionDetails(req, res);
  if (details.uid !== uid) throw new Error('interaction mismatch');
  const { prompt, params } = details;
  if (req.method === 'GET') {
    const fields = {
      select_account: '<button name="account" value="user-1">Test User</button>',
      login: '<input name="login" value="user-1"><input name="password" type="password" value="secret"><button>Sign in</button>',
      consent: '<button name="allow" value="yes">Allow</button><button name="allow" value="no">Deny</button>',
    }[prompt.name];
    return page(res, prompt.name, `<form method="post" action="${prefix}/interaction/${uid}/${prompt.name}">${fields}</form>`);
  }
  const form = await readForm(req);
  let result;
  if (action === 'select_account') {
    result = { select_account: {} };
  } else if (action === 'login') {
    if (form.get('password') !== 'secret') return page(res, 'login', 'wrong password');
    result = { login: { accountId: form.get('login') } };
  } else if (action === 'consent') {
    if (form.get('allow') !== 'yes') {
      result = { error: 'access_denied', error_description: 'The user declined.' };
    } else {
      const grant = details.grantId
        ? await provider.Grant.find(details.grantId)
        : new provider.Grant({ accountId: details.session.accountId, clientId: params.client_id });
      const missing = prompt.details;
      if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
      if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
      const grantId = await grant.save();
      grants.add(grantId);
      result = { consent: { grantId } };
    }
  } else {
    res.writeHead(404).end();
    return undefined;
  }
  return provider.interactionFinished(req, res, result, { mergeWithLastSubmission: true });
}

const callback = provider.callback();
server.on('request', async (req, res) => {
  try {
    const url = new URL(req.url, issuer);
    if (!url.pathname.startsWith(`${prefix}/`)) {
      res.writeHead(404).end();
      return;
    }
    if (url.pathname === `${prefix}/test/revoke-all`) {
      for (const grantId of grants) await (await provider.Grant.find(grantId))?.destroy();
      grants.clear();
      res.writeHead(200, { 'content-type': 'application/json' }).end('{}');
      return;
    }
    const match = url.pathname.match(new RegExp(`^${prefix}/interaction/([^/]+)(?:/([a-z_]+))?$`));
    if (match) {
      await interaction(req, res, match[1], match[2]);
      return;
    }
    if (url.pathname === `${prefix}/oauth2/v2.0/authorize`) {
      // The identity platform grants offline_access without asking for
      // consent again; this provider only keeps the scope when consent is
      // part of the prompt, so it is added here.
      const scope = url.searchParams.get('scope') || '';
      if (scope.split(' ').includes('offline_access')) {
        const prompt = new Set((url.searchParams.get('prompt') || '').split(' ').filter(Boolean));
        prompt.add('consent');
        url.searchParams.set('prompt', [...prompt].join(' '));
      }
    }
    req.originalUrl = url.pathname + url.search;
    req.url = url.pathname.slice(prefix.length) + url.search;
    callback(req, res);
  } catch (error) {
    console.error(error);
    if (!res.headersSent) res.writeHead(500);
    res.end();
  }
});

process.stdout.write(`READY ${port}\n`);
