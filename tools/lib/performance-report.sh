#!/usr/bin/env bash
# performance-report.sh FIGURES ROUND_TRIPS: docs/performance.md from
# tools/bench's figures.
set -euo pipefail
figures=$1 round_trips=$2
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
qt=$(qmake6 -query QT_VERSION 2>/dev/null || echo unknown)
compiler=$(c++ --version | head -n 1)

cat <<EOT
# Performance

Measured by \`tools/bench\` on $(date -u +%Y-%m-%d), in one run, on:

- $(uname -srm), $(nproc) cores, ${cpu:-unknown CPU}
- Qt $qt, $compiler, release build

Reproduce with \`tools/bench\` (\`tools/bench ROUNDS\` for another number of
paired rounds). The figures are what one machine measured, not limits that
anything checks: nothing fails when they change. A run in which any request
failed or timed out exits non-zero and writes no report.

## Figures

\`\`\`
$(cat "$figures")
\`\`\`

1. **Warm sign-in latency**, three consecutive runs: from
   \`parseAccessToken\` until both the profile and the analytics id are
   applied, against the local HTTPS identity service over HTTP/2 on
   loopback, through its CONNECT proxy, with certificate checking on, on a
   connection that is already open. Beside it, in paired rounds: a bare
   \`QNetworkAccessManager\` client that makes the same two authorized GETs
   and parses the JSON, and the same two GETs through QtNetworkAuth
   (\`QOAuth2AuthorizationCodeFlow\` with the token set). Each round runs the
   three once, in an order that rotates from round to round, so that drift
   in the machine's speed falls on all of them alike. The ratio is the
   median of the per-round ratios to the bare client, with a 95 %
   percentile-bootstrap interval (2,000 resamples). The interval covers
   the sampling within one run; when consecutive runs differ by more than
   their intervals, the machine's state changed between them (clock
   frequency, placement on cores), which the pairing cancels within a run
   but not across runs. The library and QtNetworkAuth sit alike, a few
   percent above the bare client. Per changed token the library does what
   the bare client does and, besides: sets the attributes that keep its
   guarantees on each request (same-origin redirects only, no cookies, the
   transfer timeout), checks that an answer is for
   the current token, copies ten values out of the profile's JSON (the
   image map through \`QVariantMap\`) and emits its change signals. Figure 5
   counts that work in instructions.
2. **The first sign-in**, as a person feels it once per session: the same
   measurement with a new manager every round (for the library, a new
   state object), so that TCP, the CONNECT tunnel, TLS 1.3 and HTTP/2 are set
   up anew; beside it the bare client doing the same, and the floor of that
   path: one bare TLS 1.3 handshake through the same tunnel and one request's
   round trip (\`QSslSocket\`, HTTP/1.1). Ratios are paired per round.
   Both requests share one connection, as they do for the bare client.
3. **TLS connections** that the service saw for 100 successive token
   changes, each waiting for its answers: the manager reuses its
   connections. Over HTTP/1.1 each of the two requests keeps a connection
   of its own; over HTTP/2 both share one from the first sign-in on (RFC
   9113, section 9.1).
4. **Resident memory** (RSS, after \`malloc_trim\`) after 10,000 token
   changes sent without waiting, once every reply has finished and been
   deleted, from a warmed-up state, and its growth over 10,000 more; the
   service runs in its own process. Figure 4b puts the same load through
   the bare client.
5. **Instructions** per \`parseAccessToken\` call in the calling thread,
   counted by callgrind (repeatable on a busy machine): with the token
   already stored (nothing changes), and with a new bearer token each time
   (which builds and sends the two requests). Figure 5b counts 200 whole
   warm sign-ins in the main thread, from the token to both answers
   applied, for the library and for the bare client; the local service
   answers in the same thread, and its share is the same for both, so the
   difference is the library's own work. Most of a sign-in is Qt's
   \`QNetworkAccessManager::get()\` and reply delivery, the same for both.
   The library's own is the attributes that keep its guarantees, the check
   that an answer belongs to the current token, the ten values copied out
   of the profile's JSON (the image map through \`QVariantMap\`), and its
   change signals; callgrind shows no part of it that could go without one
   of those.
6. **Heap that stays allocated**, by heaptrack: the process is ended without
   freeing anything after the first and after the second 10,000 token
   changes, and the two are compared, allocation site by allocation site.
   With \`bare-\` stages the benchmark runs the bare client alone, so that the
   process uses nothing but Qt.
7. **The local provider's refresh**, \`bench_refreshtokens\`: the median
   time of one rotation of a refresh token, in process, once 1,000 and once
   40,000 refreshes have been made (ten to a sign-in; the spent tokens stay
   for their 30 days, to catch their reuse). Expired tokens are dropped in
   the order they expire, so the second figure stays near the first; when
   every refresh scanned all the tokens ever issued, it was 50 µs, then
   2.3 ms.

## Where the memory of 10,000 token changes goes

Earlier runs of this benchmark reported about 3.2 MiB more RSS after
10,000 token changes and about 2 MiB more after the next 10,000, for the
library and for the bare client alike. heaptrack named the site: 1.1 MiB of
the second 10,000's growth was still allocated at
\`QRingBuffer::reserve\` (Qt Core), reached from a \`QSocketNotifier\`
activation in the benchmark's own thread. That buffer was the read buffer
of the \`QProcess\` that runs the service: the service prints a line for
every request, and the benchmark never read its output after the first
line. The growth was the benchmark's, neither the library's nor Qt's; it
now reads and drops that output as it comes.

What remains (figures 4, 4b and 6): over the second 10,000 changes the heap
that stays allocated changes by a few tens of KiB either way, for the
library and for the bare client alike: that is what happens to be alive at
the moment the process stops, not growth. The library's own share (the
allocations whose stacks pass through \`Hv::\` frames) is a few KiB of it,
far under 64 KiB. The RSS growth of several hundred KiB that remains,
the same with the bare client, is memory that glibc's allocator keeps after
it was freed: the HTTP thread of \`QNetworkAccessManager\` allocates, the
main thread frees, and the freed blocks stay in the allocator's arenas.
The bare-Qt way to see it: \`bench_signin --memory-only --stop-after
bare-first\` and \`bare-second\` under heaptrack, as \`tools/bench\` does.

![Latency distributions](performance-latency.png)

## Round trips, on a link with real latency

\`\`\`
$(cat "$round_trips")
\`\`\`

![First sign-in against the round-trip time](performance-round-trips.png)

**How it is measured.** \`tools/lib/latency-link.sh\` puts the client and the
identity service in network namespaces of their own, joined through a third
one in which a VDE hub and \`wirefilter\` delay every frame by 5, 15 or 25 ms
in each direction (and, for the last figure, drop 1 % of them in each
direction). \`hv-identity-service\` runs in the server's namespace: its
CONNECT proxy, its TLS server for the API host and its sign-in page; with
"(nginx)", the proxy's tunnels go to nginx (\`--upstream\`,
\`--server-certificate\`) instead of the service's own HTTPS server.
\`bench_latency\` runs in the client's namespace and measures the RTT with TCP
connects to the proxy before anything else. The figures are medians of
paired rounds; each round gives every client its turn in an order that
rotates. "RTT" after a figure is that figure divided by the measured RTT.

- **First sign-in in a new process**: a new process for every sign-in, which
  sets up only the proxy and the CA before the clock starts, as an
  application does when it starts: from the token to the profile and the
  analytics id applied. The bare client makes the same two GETs on a new
  \`QNetworkAccessManager\`; QtNetworkAuth the same through
  \`QOAuth2AuthorizationCodeFlow\`. The floor is TCP, CONNECT, the TLS 1.3
  handshake and the requests: 4 round trips; the \`QSslSocket\` row is that
  path walked by hand with one request.
- **On a new state or manager in a running process**: the same, without
  what a process does once.
- **On an open connection**, and **an account switch** half a round trip
  after the first account's requests left: from the switch until the second
  account's two answers are in and applied. The floor is 1 round trip.
- **From the redirect to the profile**, on a new state: the implicit grant's
  token is in the redirect; the code grant with PKCE first exchanges the
  code at \`/token\` (plain HTTP on the link, on a new connection: one round
  trip for TCP, one for the request; HTTPS would add the TLS handshake).
- **The Session, from the browser's redirect to the profile on screen**, on
  a new state, with the sign-in page and the token endpoint over HTTPS (the
  provider's \`--sign-in-host\`, through its proxy), at 10, 50 and 100 ms
  round trips: a hand-written flow (QtNetworkAuth's
  \`QOAuth2AuthorizationCodeFlow\`), which opens its connections when the
  code comes, against the \`Session\`, which opened the token endpoint's
  and the identity API's while the page was shown (the person spends 10
  round trips on the page). The floors: 8 round trips for the hand-written
  flow (the new token connection and its POST, then the cold profile), and
  2 for the Session: the POST, then both requests on the open HTTP/2
  connection.
- **A remembered session at the next start**: the stored access token comes
  out of a real Secret Service (gnome-keyring, in a D-Bus session of the
  benchmark's own), from \`restore()\` until the profile is shown. The
  Session opens the API's connection as the read begins, where the mark
  beside the refresh locks says a sign-in is stored, so the profile waits
  for whichever of the two ends last: the floor is the cold fetch, 4 round
  trips. At 10 ms the store's own read, some 20 ms, is the longer one.
- **Who signed in, with OpenID Connect alone**: the \`Session\` given only
  the issuer (the provider's \`--issuer-on-sign-in-host\`, discovered over
  HTTPS) and a client id, with \`useIdentityApi\` off, from the browser's
  redirect until it names the person (\`subject\` and \`name\`). The ID
  token is checked under the key set fetched while the page was shown, so
  the floor is the POST alone, 1 round trip, where the ID token carries the
  name; where only UserInfo does (\`--claims-in-userinfo-only\`), UserInfo
  follows on the same connection: 2 round trips. At the next start the
  person comes out of the secret store with the sign-in: no request at all,
  whatever the RTT.
- **Loss**: 200 first sign-ins on a new state each, over a link that drops
  1 % of the frames in each direction. A run in which any of them failed or
  did not finish within 10 s would have ended without this figure.

**What the figures say.** Over HTTP/1.1, Qt opens one connection to a host
until the first TLS handshake's ALPN has said whether the server speaks
HTTP/2 (\`qhttpnetworkconnectionchannel.cpp\`, \`_q_encrypted\`: the other
channels are opened, and the HTTP/2 queue moved to them, only then). The
second request waits for the first one's answer, which makes a first
sign-in 5 round trips, for the library as for a bare client and a browser
that has not yet seen the server; later sign-ins send both requests at once
on the connections that are open. Over HTTP/2 both requests share one
connection from the start: one TLS handshake per run, as RFC 9113, section
9.1, asks of a client. (A second connection for the analytics request would
save the fifth round trip against HTTP/1.1-only servers, once per run, at
the price of a second handshake against every HTTP/2 server, which is what
most identity APIs speak; the library does not make that trade.)

Where a figure sits above its floor:

1. **The service's own HTTP/2 server, at short RTTs** (HTTP/2 rows of the
   service at 5 and 15 ms, not "(nginx)"): the bare client and QtNetworkAuth
   take the same extra round trip, and nginx does not. A packet capture
   (\`tcpdump\` in the client's namespace, 10.4 ms RTT) shows the client's TLS
   Finished, its SETTINGS and both HEADERS frames in one segment; the server
   answers at once with its SETTINGS (556 bytes), but the responses (468
   bytes) follow only 10.4 ms later, after the client's SETTINGS
   acknowledgement (31 bytes) has arrived. At 50 ms RTT the responses come
   with the SETTINGS. This is the test fixture's server (Qt HttpServer 6.8),
   not the client.
2. **An account switch over HTTP/2** takes 1.5 round trips, against nginx as
   against the service, for the bare client as for the library. Qt does not
   set \`TCP_NODELAY\` on its HTTP connections
   (\`qhttpnetworkconnectionchannel.cpp\`: the \`LowDelayOption\` line is
   commented out, on purpose), so Nagle's algorithm holds the second
   account's HEADERS frames until the server has acknowledged the first
   account's: the capture shows both accounts' requests leaving in one
   segment, when the acknowledgement arrives. Over HTTP/1.1 the second
   account's requests go on the other, idle connections and take 1 round
   trip. This is Qt's; the library cannot set socket options on the
   manager's connections.
3. **What the first sign-in of a process costs beyond the floor**, a few
   milliseconds whatever the RTT: the ClientHello carries a post-quantum
   hybrid key share (1,636 bytes; about 2 ms from the CONNECT answer to the
   ClientHello leaving), the server's handshake (about 3 ms), and the first
   request of a process (the manager's HTTP thread, its proxy lookup): the
   difference between "in a new process" and "in a running process". Qt's
   TLS backend and the CA store are loaded before the clock starts (the
   application's own \`QSslConfiguration\` setup loads them), so none of that
   is left for the library to move off the path without sending anything.
4. **Loss** shows in the p90: a lost SYN or handshake frame costs a
   retransmission timeout (200 ms to 1 s), not a round trip.
5. **The Session's preconnects** need a TLS configuration that offers
   HTTP/2: Qt keeps the connections of requests that may speak HTTP/2 apart
   from those that may not, and \`connectToHostEncrypted\` with the default
   configuration makes one that may not, which the requests then leave
   unused. With the ALPN list of the requests, the code exchange goes on the
   token endpoint's open connection, and the profile and the analytics id on
   the API's, which the Session opens on the core's own manager (through a
   private header of the project).
EOT
