// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// A standard OpenID Provider for the Session's tests: the npm package
// oidc-provider, an OpenID Certified implementation, at the version that
// package.json pins. One public native client (PKCE, refresh tokens
// rotated on use, revocation), signing in any login name on the package's
// own development pages, then asking for consent; and the device
// authorization grant (RFC 8628), confirmed on its own pages. It publishes OpenID
// Connect Discovery's document, and not RFC 8414's.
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
        }],
        features: {
            revocation: { enabled: true },
            devInteractions: { enabled: true },
            deviceFlow: { enabled: true },
        },
        ttl: { AccessToken: Number(accessTokenSeconds) },
        scopes: ['openid', 'offline_access', 'profile'],
        // A key of this run only, for the interaction cookies.
        cookies: { keys: [crypto.randomBytes(32).toString('base64url')] },
        findAccount: async (ctx, sub) => ({ accountId: sub, claims: async () => ({ sub }) }),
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
            say(`authorization request with prompt=${ctx.query.prompt ?? ''}`);
        await next();
    });
    provider.on('grant.success', (ctx) => say(`token issued for ${ctx.oidc.params.grant_type}`
        + (ctx.body?.refresh_token ? ', with a refresh token' : '')));
    provider.on('grant.error', (ctx, error) => say(`token refused: ${error.error}`));
    provider.on('grant.revoked', () => say('grant revoked'));
    server.on('request', provider.callback());
    say(`issuer ${issuer}`);
});
