// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// A standard OpenID Provider for the Session's tests: the npm package
// oidc-provider, an OpenID Certified implementation, at the version that
// package.json pins. One public native client (PKCE, refresh tokens
// rotated on use, revocation), signing in any login name on the package's
// own development pages, then asking for consent; and the device
// authorization grant (RFC 8628), confirmed on its own pages. It publishes OpenID
// Connect Discovery's document, and not RFC 8414's. It signs ID tokens with
// the EC one of its two keys (an RSA and an EC key of this run), and tells
// who signed in through UserInfo: the same person for any login name.
//
//   node provider.mjs CLIENT_ID REDIRECT_URI ACCESS_TOKEN_SECONDS
//
// It prints "issuer URL" once it listens on a free loopback port, then one
// line per thing that happened: never a token, a code or a password.

import crypto from 'node:crypto';
import http from 'node:http';
import Provider from 'oidc-provider';

const [clientId, redirectUri, accessTokenSeconds] = process.argv.slice(2);
const say = (line) => process.stdout.write(`${line}\n`);

// Two signing keys, each named by its kid.
const signingKey = (type, options, kid) => ({
    ...crypto.generateKeyPairSync(type, options).privateKey.export({ format: 'jwk' }),
    kid,
    use: 'sig',
});
const jwks = {
    keys: [
        signingKey('rsa', { modulusLength: 2048 }, 'rsa-1'),
        signingKey('ec', { namedCurve: 'P-256' }, 'ec-1'),
    ],
};

const server = http.createServer();
server.listen(0, '127.0.0.1', () => {
    const issuer = `http://127.0.0.1:${server.address().port}`;
    const provider = new Provider(issuer, {
        clients: [{
            client_id: clientId,
            application_type: 'native',
            token_endpoint_auth_method: 'none',
            redirect_uris: [redirectUri],
            grant_types: ['authorization_code', 'refresh_token',
                'urn:ietf:params:oauth:grant-type:device_code'],
            response_types: ['code'],
            id_token_signed_response_alg: 'ES256',
        }],
        jwks,
        features: {
            revocation: { enabled: true },
            devInteractions: { enabled: true },
            deviceFlow: { enabled: true },
        },
        ttl: { AccessToken: Number(accessTokenSeconds) },
        scopes: ['openid', 'offline_access', 'profile', 'email'],
        claims: { profile: ['name', 'picture'], email: ['email', 'email_verified'] },
        // A key of this run only, for the interaction cookies.
        cookies: { keys: [crypto.randomBytes(32).toString('base64url')] },
        findAccount: async (ctx, sub) => ({
            accountId: sub,
            claims: async () => ({
                sub,
                name: 'Ada Lovelace',
                email: 'ada@example.org',
                email_verified: true,
                picture: 'https://pictures.example/ada.png',
            }),
        }),
    });
    provider.use(async (ctx, next) => {
        if (ctx.path.startsWith('/.well-known/'))
            say(`metadata asked for at ${ctx.path}`);
        // Like many OpenID providers, it publishes OpenID Connect
        // Discovery's document only.
        if (ctx.path === '/.well-known/oauth-authorization-server') {
            ctx.status = 404;
            return;
        }
        if (ctx.path === '/auth' && ctx.method === 'GET')
            say(`authorization request with prompt=${ctx.query.prompt ?? ''}`
                + (ctx.query.nonce ? ', with a nonce' : ''));
        if (ctx.path === '/me')
            say('userinfo asked for');
        if (ctx.path === '/jwks')
            say('key set asked for');
        await next();
    });
    provider.on('grant.success', (ctx) => say(`token issued for ${ctx.oidc.params.grant_type}`
        + (ctx.body?.refresh_token ? ', with a refresh token' : '')));
    provider.on('grant.error', (ctx, error) => say(`token refused: ${error.error}`));
    provider.on('grant.revoked', () => say('grant revoked'));
    server.on('request', provider.callback());
    say(`issuer ${issuer}`);
});
