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
//
// A test drives the login pages as a browser would (cookies kept): the
// authorization address redirects to /interaction/UID, whose form (POST to
// its "action") takes prompt=login, login=NAME and password=ANY; the next
// form takes prompt=consent; then /auth/UID redirects to the redirect URI
// with "code" and "state". tests/support/oidc_provider does exactly that.
import { generateKeyPairSync, randomBytes } from 'node:crypto';

import Provider from 'oidc-provider';

const port = Number(process.argv[2]);
if (!Number.isInteger(port) || port <= 0) {
  console.error('usage: node server.mjs PORT');
  process.exit(2);
}
const issuer = `http://127.0.0.1:${port}`;

const { privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
const signingKey = { ...privateKey.export({ format: 'jwk' }), kid: 'velmo-rs256', use: 'sig', alg: 'RS256' };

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

const provider = new Provider(issuer, {
  clients: [client('velmo-basic', 'client_secret_basic'), client('velmo-post', 'client_secret_post')],
  jwks: { keys: [signingKey] },
  cookies: { keys: [randomBytes(32).toString('hex')] },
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

provider.listen(port, '127.0.0.1', () => {
  console.log('oidc-provider ready');
});
