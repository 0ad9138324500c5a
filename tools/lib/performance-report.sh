#!/usr/bin/env bash
# performance-report.sh FIGURES: docs/performance.md from tools/bench's figures.
set -euo pipefail
figures=$1
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
qt=$(qmake6 -query QT_VERSION 2>/dev/null || echo unknown)
compiler=$(c++ --version | head -n 1)

cat <<EOT
# Performance

Measured by \`tools/bench\` on $(date -u +%Y-%m-%d), in one run, on:

- $(uname -srm), $(nproc) cores, ${cpu:-unknown CPU}
- Qt $qt, $compiler, release build

Reproduce with \`tools/bench\` (\`tools/bench RUNS\` for another number of latency
runs). The figures are what one machine measured, not limits that anything
checks: nothing fails when they change.

## Figures

\`\`\`
$(cat "$figures")
\`\`\`

1. **Sign-in latency**: from \`parseAccessToken\` until both the profile and
   the analytics id are applied (both signals received), against the local
   HTTPS identity service over HTTP/2 on loopback, through its CONNECT
   proxy, with certificate checking on. Beside it, in the same run and taking
   turns with it: a bare \`QNetworkAccessManager\` client that makes the same
   two authorized GETs and parses the JSON, and the same two GETs made
   through QtNetworkAuth (\`QOAuth2AuthorizationCodeFlow\` with the token
   set). The ratio is the median against the bare client's median.
2. **TLS connections** that the service saw for 100 successive token
   changes, each waiting for its answers: the manager reuses its
   connections (HTTP/2 multiplexes both requests on one; HTTP/1.1 uses one
   per request in flight).
3. **Resident memory** (RSS, after \`malloc_trim\`) after 10,000 token
   changes sent without waiting, once every reply has finished and been
   deleted, measured from a warmed-up state; the service runs in its own
   process. The second number is the growth over 10,000 more. Figure 3b
   puts the same load through the bare client: the growth is Qt's and the
   allocator's, not the library's (the sanitizer build finds no leak in the
   same load).
4. **Instructions** per \`parseAccessToken\` call in the calling thread,
   counted by callgrind (repeatable on a busy machine): with the token
   already stored (nothing changes), and with a new bearer token each time
   (which builds and sends the two requests).

![Latency distributions](performance-latency.png)
EOT
