// The OpenID Connect provider of the tests: `node server.mjs PORT` serves it on
// 127.0.0.1:PORT with the issuer http://127.0.0.1:PORT and prints
// "oidc-provider ready" once it listens. What the tests may rely on:
//
//   discovery  /.well-known/openid-configuration
//   endpoints  /auth, /token, /me (userinfo), /jwks, /token/introspection,
//              /token/revocation, /session/end
//   clients    "velmo-basic"   secret "velmo-basic-secret"   client_secret_basic
//              "velmo-post"    secret "velmo-post-secret"    client_secret_post
//              both with the redirect URI http://127.0.0.1:9/callback (nothing
//              listens there: a test reads the code from the redirect) and the
//              post-logout redirect URI http://127.0.0.1:9/logged-out; grants
//              authorization_code, refresh_token and client_credentials.
//   accounts   any login name with any password; the claims are "sub" (the
//              login name), "username", "name" ("User " + login) and
//              "email" (login + "@example.test").
//   tokens     opaque access tokens, refresh tokens with every code, ID tokens
//              signed RS256 with a key made at start (kid "velmo-rs256").
//   rotating   a second issuer, http://127.0.0.1:PORT/rotating, with the same
//              clients, accounts and endpoints under that path, whose signing
//              key a test may rotate (nothing else uses it, so a rotation
//              disturbs no other test):
//                POST /rotating/test/rotate[?hold_key_set_until_tokens=N]
//                  signs with a new key from then on and publishes it before
//                  the previous one; answers {"kid": the new key's}. With N,
//                  answers to /rotating/jwks are held until N token answers
//                  have gone out since the rotation (at most 20 s), so that
//                  logins meet a key-set fetch in flight.
//                GET /rotating/test/key-set-fetches
//                  {"fetches": requests for /rotating/jwks since the rotation}
//
// A test drives the login pages as a browser would (cookies kept): the
// authorization address redirects to /interaction/UID, whose form (POST to
// its "action") takes prompt=login, login=NAME and password=ANY; the next
// form takes prompt=consent; then /auth/UID redirects to the redirect URI
// with "code" and "state". tests/support/oidc_provider does exactly that.
import { generateKeyPairSync, randomBytes } from 'node:crypto';
import { createServer } from 'node:http';

import Provider from 'oidc-provider';

const port = Number(process.argv[2]);
if (!Number.isInteger(port) || port <= 0) {
  console.error('usage: node server.mjs PORT');
  process.exit(2);
}
const issuer = `http://127.0.0.1:${port}`;

const signingKey = (kid) => {
  const { privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
  return { ...privateKey.export({ format: 'jwk' }), kid, use: 'sig', alg: 'RS256' };
};

const redirectUris = ['http://127.0.0.1:9/callback'];
const postLogoutRedirectUris = ['http://127.0.0.1:9/logged-out'];
const grantTypes = ['authorization_code', 'refresh_token', 'client_credentials'];
const client = (clientId, method) => ({
  client_id: clientId,
  client_secret: `${clientId}-secret`,
  token_endpoint_auth_method: method,
  redirect_uris: redirectUris,
  post_logout_redirect_uris: postLogoutRedirectUris,
  grant_types: grantTypes,
  response_types: ['code'],
  scope: 'openid profile email offline_access',
});
const cookieKeys = [randomBytes(32).toString('hex')];

// A provider at `issuerUrl` signing with the first of `keys`, publishing all.
const makeProvider = (issuerUrl, keys) => new Provider(issuerUrl, {
  clients: [client('velmo-basic', 'client_secret_basic'), client('velmo-post', 'client_secret_post')],
  jwks: { keys },
  cookies: { keys: cookieKeys },
  claims: {
    openid: ['sub'],
    profile: ['name', 'username'],
    email: ['email'],
  },
  features: {
    devInteractions: { enabled: true },
    introspection: { enabled: true },
    revocation: { enabled: true },
    clientCredentials: { enabled: true },
    rpInitiatedLogout: { enabled: true },
  },
  pkce: { required: () => false },
  issueRefreshToken: async (ctx, registered) => registered.grantTypeAllowed('refresh_token'),
  async findAccount(ctx, id) {
    return {
      accountId: id,
      async claims() {
        return { sub: id, username: id, name: `User ${id}`, email: `${id}@example.test` };
      },
    };
  },
});

const serveMain = makeProvider(issuer, [signingKey('velmo-rs256')]).callback();

// The issuer whose keys rotate. A rotation makes a provider anew: its keys are
// fixed when it is made. Logins, sessions and codes live in the package's
// memory store, which every provider of this process shares.
const rotatingPath = '/rotating';
const rotating = {
  generation: 1,
  keys: [signingKey('rotating-1')],
  serve: null,
  keySetFetches: 0,
  tokenAnswers: 0,
  hold: null, // { until, release, released }
};
rotating.serve = makeProvider(issuer + rotatingPath, rotating.keys).callback();

const answerJson = (res, status, body) => {
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
  res.end(JSON.stringify(body));
};

const releaseHold = () => {
  if (!rotating.hold) return;
  rotating.hold.release();
  rotating.hold = null;
};

const rotate = (url) => {
  releaseHold();
  rotating.generation += 1;
  rotating.keys = [signingKey(`rotating-${rotating.generation}`), rotating.keys[0]];
  rotating.serve = makeProvider(issuer + rotatingPath, rotating.keys).callback();
  rotating.keySetFetches = 0;
  rotating.tokenAnswers = 0;
  const until = Number(url.searchParams.get('hold_key_set_until_tokens') ?? 0);
  if (Number.isInteger(until) && until > 0) {
    let release;
    const released = new Promise((resolve) => { release = resolve; });
    rotating.hold = { until, release, released };
    setTimeout(releaseHold, 20000).unref();
  }
  return rotating.keys[0].kid;
};

const serveRotating = async (req, res, url) => {
  const path = url.pathname.slice(rotatingPath.length) || '/';
  if (path === '/test/rotate' && req.method === 'POST') {
    answerJson(res, 200, { kid: rotate(url) });
    return;
  }
  if (path === '/test/key-set-fetches' && req.method === 'GET') {
    answerJson(res, 200, { fetches: rotating.keySetFetches });
    return;
  }
  if (path === '/token') {
    res.on('finish', () => {
      rotating.tokenAnswers += 1;
      if (rotating.hold && rotating.tokenAnswers >= rotating.hold.until) releaseHold();
    });
  }
  const serve = rotating.serve;
  if (path === '/jwks') {
    rotating.keySetFetches += 1;
    if (rotating.hold) await rotating.hold.released;
  }
  // Mounted under the path, as the package expects: it reads its mount path
  // from originalUrl.
  req.originalUrl = req.url;
  req.url = req.url.slice(rotatingPath.length) || '/';
  serve(req, res);
};

const server = createServer((req, res) => {
  const url = new URL(req.url, issuer);
  if (url.pathname === rotatingPath || url.pathname.startsWith(`${rotatingPath}/`)) {
    serveRotating(req, res, url).catch((error) => {
      console.error(error);
      if (!res.headersSent) answerJson(res, 500, { error: 'server_error' });
    });
    return;
  }
  serveMain(req, res);
});

server.listen(port, '127.0.0.1', () => {
  console.log('oidc-provider ready');
});
